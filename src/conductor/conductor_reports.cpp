// Report requests: the details and summary XML reports, the JUnit export with
// report.html, and the HTML log view. The texts come from src/reports and
// src/logview; these requests only check their arguments and name the files.
#include <stdexcept>
#include <string>
#include <string_view>

#include "conductor/conductor.hpp"
#include "core/staged_file.hpp"
#include "logview/logview.hpp"
#include "reports/xml_reports.hpp"
#include "reports/xunit.hpp"
#include "toplevel/relvo_apex.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

namespace {

void expect_params(const List& params, std::size_t count, std::string_view request) {
  if (params.size() != count)
    throw RequestArgumentError(std::string(request) + "() takes " + std::to_string(count) + " argument(s) (" +
                               std::to_string(params.size()) + " given)");
}

}  // namespace

void Conductor::add_report_requests(RequestTable& table) {
  table.add("generate_resultsdetails_dom", &Conductor::generate_resultsdetails_dom, Wrap::None,
            "Build the details report's element tree (it has no XML-RPC form).", "n:s");
  table.add("generate_resultsdetails", &Conductor::generate_resultsdetails, Wrap::None,
            "Return the details report ResultsDetails.xml as text.", "s:s");
  table.add("generate_resultssummary", &Conductor::generate_resultssummary, Wrap::None,
            "Return the summary report ResultsSummary.xml as text.", "s:");
  table.add("generate_xml_reports", &Conductor::generate_xml_reports, Wrap::LogIt,
            "Write ResultsDetails.xml and ResultsSummary.xml into the logs directory.", "n:S");
  table.add("generate_xunit", &Conductor::generate_xunit, Wrap::LogIt,
            "Write xunit.xml and report.html into the logs directory: {'fleximo_url': link}.", "n:S");
  table.add("generate_html_logs", &Conductor::generate_html_logs, Wrap::LogIt,
            "Write the HTML log view of the caller's test suite to {'file': path}.", "n:S");
}

Value Conductor::generate_resultsdetails_dom(const List& params) {
  expect_params(params, 1, "generate_resultsdetails_dom");
  _relvo->generate_dom();
  throw std::runtime_error("generate_resultsdetails_dom: an element tree has no XML-RPC form");
}

Value Conductor::generate_resultsdetails(const List& params) {
  expect_params(params, 1, "generate_resultsdetails");
  return resultsdetails_text(*_relvo);
}

Value Conductor::generate_resultssummary(const List& params) {
  expect_params(params, 0, "generate_resultssummary");
  return resultssummary_text(*_relvo->testsuite());
}

Value Conductor::generate_xml_reports(const List& params) {
  ParamGuard::validate({{"pid", 1, Kind::Text}, {"clienthost", 1, Kind::Text}},
                       request_mapping(params, "generate_xml_reports"));
  write_xml_reports(*_relvo, _logsdir);
  return Value();
}

Value Conductor::generate_xunit(const List& params) {
  const bool no_mapping = params.empty() || (params.size() == 1 && params.front().is_none());
  const Mapping args = no_mapping ? Mapping{} : request_mapping(params, "generate_xunit");
  write_xunit_reports(*_relvo->testsuite(), args, _logsdir, *_log);
  return Value();
}

Value Conductor::generate_html_logs(const List& params) {
  const Mapping& args = request_mapping(params, "generate_html_logs");
  ParamGuard::validate({{"pid", 1, Kind::Text}, {"clienthost", 1, Kind::Text}, {"file", 1, Kind::Text}}, args);
  DocNodePtr cur = _get_current_context(args.at("clienthost"), args.at("pid"));
  if (!cur) return Value();
  replace_file(args.at("file").as_text(), generate_html(cur));
  return Value();
}

}  // namespace relvo
