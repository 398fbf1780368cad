// Tracking-service requests: the settings of the suite and of tests, and the
// export of the run (records, results file, upload).
#include <string>

#include "conductor/conductor.hpp"
#include "reports/result_queries.hpp"
#include "reports/vrek_export.hpp"
#include "testscript/basetrial.hpp"
#include "testsuite/testsuite.hpp"
#include "toplevel/relvo_apex.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

namespace {

using Wrap = Conductor::Wrap;

// The request's named values without the caller's identity.
Mapping handed_on(Mapping args) {
  args.erase("clienthost");
  args.erase("pid");
  return args;
}

Value refuse(Conductor& c, const DocNodePtr& cur, const Mapping& args, const char* operation) {
  return c._handle_invalid_request(
      "invalid_operation",
      {.cur_ctx = cur, .clienthost = request_host(args), .pid = request_pid(args), .operation = operation});
}

Value set_vrekextra(Conductor& c, const List& params) {
  const Mapping& args = Conductor::request_mapping(params, "set_vrekextra");
  ParamGuard::validate(identity_rows(), args);
  DocNodePtr cur = c._get_current_context(request_host(args), request_pid(args));
  auto test = std::dynamic_pointer_cast<BaseTrial>(cur);
  if (!test) return refuse(c, cur, args, " set custom vrek attributes ");
  test->set_vrekextra(handed_on(args));
  return Value();
}

Value set_vrek(Conductor& c, const List& params) {
  const Mapping& args = Conductor::request_mapping(params, "set_vrek");
  ParamGuard::validate(identity_rows(), args);
  DocNodePtr cur = c._get_current_context(request_host(args), request_pid(args));
  TestSuitePtr suite = reports::find_enclosing_testsuite(cur);
  if (!suite) return refuse(c, cur, args, " set vrek ");
  suite->vrek()->set_args(handed_on(args));
  return Value();
}

Value generate_vrek_report(Conductor& c, const List& params) {
  Mapping args = params.empty() ? Mapping{} : Conductor::request_mapping(params, "generate_vrek_report");
  const reports::VrekExport setup{c._logsdir, reports::machine_host_name(),
                                  vrek::ImporterSettings::from_environment(), c._log};
  return reports::vrek_report(*c._relvo->testsuite(), setup, std::move(args));
}

Value generate_vrek_results(Conductor& c, const List& params) {
  if (!params.empty())
    throw RequestArgumentError("generate_vrek_results() takes no arguments (" +
                               std::to_string(params.size()) + " given)");
  return reports::vrek_results(*c._relvo->testsuite(), reports::machine_host_name()).to_value();
}

// In process only: a remote caller cannot hand over a report element.
Value get_vrek_resultrecord(Conductor&, const List& params) {
  if (params.size() != 1 || !params.front().is_element())
    throw RequestArgumentError("get_vrek_resultrecord() takes one report element, a testcase or a subtest");
  return reports::vrek_result_record(params.front().as_element()).values();
}

}  // namespace

void Conductor::add_vrek_requests(RequestTable& table) {
  table.add("set_vrekextra", set_vrekextra, Wrap::None,
            "Sets tracking-service values of the current testcase or subtest.", "n:S");
  table.add("set_vrek", set_vrek, Wrap::None, "Sets the tracking-service settings of the test suite.", "n:S");
  table.add("generate_vrek_report", generate_vrek_report, Wrap::LogIt,
            "Writes the tracking-service results file and, with post, uploads it.");
  table.add("generate_vrek_results", generate_vrek_results, Wrap::None,
            "The tracking-service records of the run: [global, [results...], summary].", "A:");
  table.add("get_vrek_resultrecord", get_vrek_resultrecord, Wrap::None,
            "The tracking-service record of a testcase or subtest (in process only).");
}

}  // namespace relvo
