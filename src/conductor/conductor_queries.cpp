// Report, option and query requests: the launcher's digests, the run-option
// switches and limits, and the result queries. Each reads or sets the
// element tree through the report writers of reports/.
#include <string>

#include "conductor/conductor.hpp"
#include "reports/digests.hpp"
#include "reports/result_queries.hpp"
#include "reports/run_options.hpp"
#include "testsuite/testsuite.hpp"
#include "toplevel/named_args.hpp"
#include "toplevel/relvo_apex.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

// Answers the diagnostics digest only when the caller's current context is a test suite; any other
// context gets the refusal that _refuse_operation builds from the operation words.
Value Conductor::generate_diagnostics_report(const Mapping& args) {
  const Caller c = _caller(args);
  auto suite = std::dynamic_pointer_cast<TestSuite>(c.cur);
  if (!suite)
    return _refuse_operation(c, " generate diagnostics report ");
  return reports::diagnostics_digest(*suite);
}

// Unlike the diagnostics report, a caller whose current context is not a batch run is not refused:
// it gets nil, and no digest is built.
Value Conductor::generate_script_report(const Mapping& args) {
  auto batchrun = std::dynamic_pointer_cast<BatchRun>(_caller(args).cur);
  return batchrun ? reports::script_digest(*batchrun) : Value();
}

// The limits go to the apex's test suite whatever the caller's context, so no caller lookup is
// made; the whole mapping is handed to reports::set_max, and the table below declares errors and
// jobs as optional integers.
Value Conductor::set_max(const Mapping& args) {
  reports::set_max(*_relvo->testsuite(), args);
  return Value();
}

// msg has no row in the request table, only an unchecked key, so its type is checked here: a
// non-text value throws NamedArgsError with the key, the expected kind and the kind received. The
// search runs in this conductor's _logfile.
Value Conductor::log_file_contains(const Mapping& args) {
  const Value& msg = args.at("msg");
  if (!msg.is_text()) throw NamedArgsError("msg", "a text", a_kind_word(msg));
  return reports::file_contains(_logfile, msg);
}

// The testcase is looked up from the caller's current context; tcid arrives already checked by its
// text row in the request table.
Value Conductor::get_tc_result(const Mapping& args) {
  return reports::testcase_result(_caller(args).cur, args.at("tcid"));
}

// Looked up from the caller's current context like get_tc_result, with subtcid checked by its own
// text row.
Value Conductor::get_subtc_result(const Mapping& args) {
  return reports::subtest_result(_caller(args).cur, args.at("subtcid"));
}

// Ignores its mapping and always answers an empty mapping.
Value Conductor::get_testsuite_info(const Mapping&) { return Mapping{}; }

// Reads the results from the apex's test suite, not from the caller's context, and hands the
// conductor's log to the results writer.
Value Conductor::get_results(const Mapping&) { return reports::results_by_task(*_relvo->testsuite(), *_log); }

// pid and host are the identity rows shared by the two result queries below.
void Conductor::add_query_requests(RequestTable& table) {
  const ArgRow pid{"pid", 1, Kind::Text};
  const ArgRow host{"clienthost", 1, Kind::Text};
  // Takes no keys beyond the caller's identity from identity_rows().
  table.add(MappingRequest{"generate_diagnostics_report", &Conductor::generate_diagnostics_report, Wrap::None,
                           "The diagnostics digest of the job, asked in the test suite.", identity_rows(), {},
                           'S'},
            {.context = "the test suite; refused in any other",
             .answers = "a mapping: the suite's summary and each test script with its testcases, their "
                        "results (upper case) and sections"});
  table.add(MappingRequest{"generate_script_report", &Conductor::generate_script_report, Wrap::None,
                           "The script digest of the job, asked in the batch run.", identity_rows(), {}, 'S'},
            {.context = "the batch run; any other gets nil",
             .answers = "a mapping: each test script of the batch run with its testcases, their results "
                        "(upper case) and sections"});
  // The switches take one value and never read it: any value, nil included.
  for (const reports::RunOptionSwitch& option : reports::run_option_switches()) {
    // Each run-option switch gets its own request named by option.request; the help text says on
    // or off from option.value and names option.field. The lambda ignores its value list and
    // applies the switch to the apex's test suite, so no caller lookup is made.
    table.add(ValuesRequest{std::string(option.request),
                            [&option](Conductor& c, const List&) {
                              reports::apply_switch(*c._relvo->testsuite(), option);
                              return Value();
                            },
                            Wrap::LogIt,
                            std::string(option.value ? "Switches on" : "Switches off") + " the run option " +
                                std::string(option.field) + ".",
                            {""},
                            "n:S"},
              {.context = "any; the caller need not be registered", .answers = "nil"});
  }
  // Either limit may be left out.
  table.add(MappingRequest{"set_max",
                           &Conductor::set_max,
                           Wrap::LogIt,
                           "Sets the limits errors and jobs.",
                           {{"errors", 0, Kind::Int}, {"jobs", 0, Kind::Int}}},
            {.context = "any; the caller need not be registered", .answers = "nil"});
  table.add(MappingRequest{"log_file_contains", &Conductor::log_file_contains, Wrap::None,
                           "Whether the report log contains msg.", {}, {"msg"}, 'b'},
            {.context = "any; the caller need not be registered",
             .answers = "true or false",
             .keys = {{"msg", "text", KeyHelp::Need::Mandatory, "the text to look for"}}});
  // The table checks pid, clienthost and tcid as text before get_tc_result runs.
  table.add(MappingRequest{"get_tc_result", &Conductor::get_tc_result, Wrap::LogIt,
                           "The result of a testcase of the caller's test script.",
                           {pid, host, {"tcid", 1, Kind::Text}}, {}, 's'},
            {.context = "inside a test script (the test script itself or any context below it)",
             .answers = "the testcase's result word as stored (\"\" before one was set); fault 101 outside "
                        "a test script, fault 102 for a tcid it does not hold",
             .keys = {{.name = "tcid", .note = "the testcase's id"}}});
  // The table checks pid, clienthost and subtcid as text before get_subtc_result runs.
  table.add(MappingRequest{"get_subtc_result", &Conductor::get_subtc_result, Wrap::LogIt,
                           "The result of a subtest of the caller's test script.",
                           {pid, host, {"subtcid", 1, Kind::Text}}, {}, 's'},
            {.context = "inside a test script (the test script itself or any context below it)",
             .answers = "the subtest's result word as stored (\"\" before one was set); fault 101 outside "
                        "a test script, fault 103 for a subtcid none of its testcases holds",
             .keys = {{.name = "subtcid", .note = "the subtest's id"}}});
  // Neither reads its one value.
  table.add(ValuesRequest{"get_testsuite_info",
                          [](Conductor& c, const List&) { return c.get_testsuite_info(Mapping{}); },
                          Wrap::None,
                          "General test-suite information.",
                          {""},
                          "S:S"},
            {.answers = "an empty mapping"});
  // Like get_testsuite_info, calls the mapping method with an empty mapping, since the method does
  // not read its argument.
  table.add(ValuesRequest{"get_results",
                          [](Conductor& c, const List&) { return c.get_results(Mapping{}); },
                          Wrap::None,
                          "The results of every testcase and subtest, by task id of their test script.",
                          {""},
                          "S:S"},
            {.answers = "a mapping from task id to the results of its test script's testcases and subtests, "
                        "by testcase id (a subtest as tcid.subtcid)"});
}

}  // namespace relvo
