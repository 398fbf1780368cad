// Tracking-service requests: the settings of the suite and of tests, and the
// export of the run (records, results file, upload).
#include <string>

#include "conductor/conductor.hpp"
#include "core/pkgutils.hpp"
#include "reports/result_queries.hpp"
#include "reports/vrek/results_file.hpp"
#include "reports/vrek_export.hpp"
#include "testscript/basetrial.hpp"
#include "testsuite/testsuite.hpp"
#include "toplevel/relvo_apex.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

namespace {

// The request's named values without the caller's identity.
Mapping handed_on(Mapping args) {
  // The parameter is taken by value, so erasing the identity keys leaves the caller's mapping
  // unchanged and only the remaining values are stored.
  args.erase("clienthost");
  args.erase("pid");
  return args;
}

}  // namespace

Value Conductor::set_vrekextra(const Mapping& args) {
  const Caller c = _caller(args);
  // Gives null both for a null context and for any context that is not a BaseTrial or derived from
  // one, and either case is refused.
  auto test = std::dynamic_pointer_cast<BaseTrial>(c.cur);
  if (!test)
    return _refuse_operation(c, " set custom vrek attributes ");
  test->set_vrekextra(handed_on(args));
  return Value();
}

Value Conductor::set_vrek(const Mapping& args) {
  const Caller c = _caller(args);
  // Searching for the enclosing suite lets a call made from a test script or test inside the suite
  // reach the suite's settings.
  TestSuitePtr suite = reports::find_enclosing_testsuite(c.cur);
  if (!suite)
    return _refuse_operation(c, " set vrek ");
  // Every key except the identity keys is passed on, including keys that set_vrek's help does not
  // list.
  suite->vrek()->set_args(handed_on(args));
  return Value();
}

Value Conductor::generate_vrek_report(const Mapping& args) {
  // Noted before it is written, so that no log view is ever written over it.
  _vrek_files.insert(vrek::results_file_path(_logsdir, reports::vrek_results_prefix(args)));
  // Bundles the logs directory, this host's name, the importer settings read from the environment
  // and the log into the one setup the export needs.
  const reports::VrekExport setup{_logsdir, host_name(),
                                  vrek::ImporterSettings::from_environment(), _log};
  // Exports the whole test suite whatever the caller's context, which is why the request needs no
  // registered caller.
  return reports::vrek_report(*_relvo->testsuite(), setup, args);
}

Value Conductor::generate_vrek_results() {
  return reports::vrek_results(*_relvo->testsuite(), host_name()).to_value();
}

Value Conductor::get_vrek_resultrecord(const Value& test) {
  // A remote call cannot carry an element, so this check is where every remote call fails, and its
  // message names the kind of value that was received.
  if (!test.is_element())
    throw RequestArgumentError("get_vrek_resultrecord takes one report element (a testcase or a subtest), got " +
                               a_kind_word(test));
  return reports::vrek_result_record(test.as_element()).values();
}

void Conductor::add_vrek_requests(RequestTable& table) {
  using Need = KeyHelp::Need;
  table.add(MappingRequest{"set_vrekextra", &Conductor::set_vrekextra, Wrap::None,
                           "Sets tracking-service values of the current testcase or subtest.", identity_rows()},
            {.details = "Every key but clienthost and pid, of any name and type, is kept as a "
                        "tracking-service value of the test; a later call adds to them.",
             .context = "a testcase or subtest; refused in any other",
             .answers = "nil"});
  table.add(MappingRequest{"set_vrek", &Conductor::set_vrek, Wrap::None,
                           "Sets the tracking-service settings of the test suite.", identity_rows()},
            {.context = "the test suite or a context inside it; refused in any other",
             .answers = "nil",
             .keys = {{"dnsname", "text", Need::Optional, "the tracking-service database"},
                      {"post", "mapping", Need::Optional, "the upload record",
                       {{"status", "text", Need::Optional},
                        {"cmd", "text", Need::Optional},
                        {"error", "text", Need::Optional}}},
                      {"bgPost", "boolean", Need::Optional, "whether the upload runs in the background"},
                      {"attributes", "list of mappings", Need::Optional, "added to the suite's attributes",
                       {{"name", "text", Need::Optional, "any name but custom_attr_c, which the export writes itself"},
                        {"value", "text", Need::Optional}}}}});
  // Built as a named object so that result and omit can be set before it is moved into the table.
  MappingRequest report{"generate_vrek_report", &Conductor::generate_vrek_report, Wrap::LogIt,
                        "Writes the tracking-service results file and, with post, uploads it."};
  report.result = 'b';
  report.omit = MappingRequest::Omit::Absent;
  table.add(std::move(report),
            {.details = "The results file is <filename>.results in the logs directory. Keys not listed "
                        "below reach the importer as --extra=key=value.",
             .context = "any; the caller need not be registered",
             .answers = "nil without post; with post, true when the upload succeeded and false when it "
                        "failed",
             .keys = {{"filename", "text", Need::Optional, "a plain file name; vrek when not given"},
                      {"post", "boolean", Need::Optional, "upload the file through the importer"},
                      {"dns", "text", Need::Optional, "the database; the suite's dnsname when not given"},
                      {"vrek_user", "text", Need::Optional, "the user; the suite's submitter when not given"},
                      {"kavr_commands_file", "text", Need::Optional},
                      {"folder", "text", Need::Optional},
                      {"config_id", "text", Need::Optional},
                      {"importer_options", "text", Need::Optional}}});
  table.add(PlainRequest{"generate_vrek_results", &Conductor::generate_vrek_results, Wrap::None,
                         "The tracking-service records of the run: [global, [results...], summary].", 'A'},
            {.context = "any; the caller need not be registered",
             .answers = "a list: the global record, the list of result records, the summary record"});
  // The one declared argument, test, arrives as the first entry of params and is passed on
  // unchecked, so the element check happens in get_vrek_resultrecord.
  table.add(ValuesRequest{"get_vrek_resultrecord",
                          [](Conductor& c, const List& params) { return c.get_vrek_resultrecord(params.front()); },
                          Wrap::None,
                          "The tracking-service record of a testcase or subtest (in process only).",
                          {"test"}},
            {.answers = "a mapping in process; a remote call always fails, as it cannot send an element",
             .keys = {{"test", "report element", Need::Mandatory, "a testcase or subtest"}}});
}

}  // namespace relvo
