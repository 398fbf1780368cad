// Report, option and query requests: the launcher's digests, the run-option
// switches and limits, and the result queries. Each reads or sets the
// element tree through the report writers of reports/.
#include <string>

#include "conductor/conductor.hpp"
#include "reports/digests.hpp"
#include "reports/result_queries.hpp"
#include "reports/run_options.hpp"
#include "testsuite/testsuite.hpp"
#include "toplevel/relvo_apex.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

namespace {

using Wrap = Conductor::Wrap;

// The one parameter of a request that does not read it.
void one_parameter(const List& params, std::string_view request) {
  if (params.size() != 1)
    throw RequestArgumentError(std::string(request) + "() takes exactly one argument (" +
                               std::to_string(params.size()) + " given)");
}

// The caller's current context, after the caller's identity was validated.
DocNodePtr current_context(Conductor& c, const Mapping& args, const ArgsDef& rows = identity_rows()) {
  ParamGuard::validate(rows, args);
  return c._get_current_context(request_host(args), request_pid(args));
}

Value generate_diagnostics_report(Conductor& c, const List& params) {
  const Mapping& args = Conductor::request_mapping(params, "generate_diagnostics_report");
  DocNodePtr cur = current_context(c, args);
  auto suite = std::dynamic_pointer_cast<TestSuite>(cur);
  if (!suite)
    return c._handle_invalid_request("invalid_operation", {.cur_ctx = cur,
                                                           .clienthost = request_host(args),
                                                           .pid = request_pid(args),
                                                           .operation = " generate diagnostics report "});
  return reports::diagnostics_digest(*suite);
}

Value generate_script_report(Conductor& c, const List& params) {
  DocNodePtr cur = current_context(c, Conductor::request_mapping(params, "generate_script_report"));
  auto batchrun = std::dynamic_pointer_cast<BatchRun>(cur);
  return batchrun ? reports::script_digest(*batchrun) : Value();
}

Value set_max(Conductor& c, const List& params) {
  reports::set_max(*c._relvo->testsuite(), Conductor::request_mapping(params, "set_max"));
  return Value();
}

Value log_file_contains(Conductor& c, const List& params) {
  const Mapping& args = Conductor::request_mapping(params, "log_file_contains");
  return reports::file_contains(c._logfile, args.at("msg"));
}

Value get_tc_result(Conductor& c, const List& params) {
  const Mapping& args = Conductor::request_mapping(params, "get_tc_result");
  DocNodePtr cur = current_context(
      c, args, {{"pid", 1, Kind::Text}, {"clienthost", 1, Kind::Text}, {"tcid", 1, Kind::Text}});
  return reports::testcase_result(cur, args.at("tcid"));
}

Value get_subtc_result(Conductor& c, const List& params) {
  const Mapping& args = Conductor::request_mapping(params, "get_subtc_result");
  DocNodePtr cur = current_context(
      c, args, {{"pid", 1, Kind::Text}, {"clienthost", 1, Kind::Text}, {"subtcid", 1, Kind::Text}});
  return reports::subtest_result(cur, args.at("subtcid"));
}

Value get_testsuite_info(Conductor&, const List& params) {
  one_parameter(params, "get_testsuite_info");
  return Mapping{};
}

Value get_results(Conductor& c, const List& params) {
  one_parameter(params, "get_results");
  return reports::results_by_task(*c._relvo->testsuite(), *c._log);
}

}  // namespace

void Conductor::add_query_requests(RequestTable& table) {
  table.add("generate_diagnostics_report", generate_diagnostics_report, Wrap::None,
            "The diagnostics digest of the job, asked in the test suite.", "S:S");
  table.add("generate_script_report", generate_script_report, Wrap::None,
            "The script digest of the job, asked in the batch run.", "S:S");
  for (const reports::RunOptionSwitch& option : reports::run_option_switches()) {
    table.add(
        std::string(option.request),
        [&option](Conductor& c, const List& params) {
          one_parameter(params, option.request);
          reports::apply_switch(*c._relvo->testsuite(), option);
          return Value();
        },
        Wrap::LogIt,
        std::string(option.value ? "Switches on" : "Switches off") + " the run option " +
            std::string(option.field) + ".",
        "n:S");
  }
  table.add("set_max", set_max, Wrap::LogIt, "Sets the limits errors and jobs.", "n:S");
  table.add("log_file_contains", log_file_contains, Wrap::None, "Whether the report log contains msg.",
            "b:S");
  table.add("get_tc_result", get_tc_result, Wrap::LogIt,
            "The result of a testcase of the caller's test script.", "s:S");
  table.add("get_subtc_result", get_subtc_result, Wrap::LogIt,
            "The result of a subtest of the caller's test script.", "s:S");
  table.add("get_testsuite_info", get_testsuite_info, Wrap::None, "General test-suite information.", "S:S");
  table.add("get_results", get_results, Wrap::None,
            "The results of every testcase and subtest, by task id of their test script.", "S:S");
}

}  // namespace relvo
