// Report requests: the details and summary XML reports, the JUnit export with
// report.html, and the HTML log view. The texts come from src/reports and
// src/logview; these requests only check their arguments and name the files.
#include <stdexcept>
#include <string>
#include <string_view>

#include "conductor/conductor.hpp"
#include "core/staged_file.hpp"
#include "logview/logview.hpp"
#include "reports/vrek/results_file.hpp"
#include "reports/xml_reports.hpp"
#include "reports/xunit.hpp"
#include "testsuite/testsuite.hpp"
#include "toplevel/relvo_apex.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

void Conductor::add_report_requests(RequestTable& table) {
  using Need = KeyHelp::Need;
  const std::vector<KeyHelp> unread_pid{{"pid", "any", Need::Mandatory, "not read"}};
  table.add(ValuesRequest{"generate_resultsdetails_dom",
                          [](Conductor& c, const List& params) { return c.generate_resultsdetails_dom(params[0]); },
                          Wrap::None, "Build the details report's element tree (it has no XML-RPC form).",
                          {"pid"}, "n:s"},
            {.answers = "a remote call always fails: an element tree cannot be sent", .keys = unread_pid});
  table.add(ValuesRequest{"generate_resultsdetails",
                          [](Conductor& c, const List& params) { return c.generate_resultsdetails(params[0]); },
                          Wrap::None, "Return the details report ResultsDetails.xml as text.", {"pid"}, "s:s"},
            {.answers = "the report's text", .keys = unread_pid});
  table.add(PlainRequest{"generate_resultssummary", &Conductor::generate_resultssummary, Wrap::None,
                         "Return the summary report ResultsSummary.xml as text.", 's'},
            {.answers = "the report's text"});
  table.add(MappingRequest{"generate_xml_reports", &Conductor::generate_xml_reports, Wrap::LogIt,
                           "Write ResultsDetails.xml and ResultsSummary.xml into the logs directory.",
                           identity_rows()},
            {.context = "any; pid and clienthost must be given, but they are not looked up: the caller "
                        "need not be registered",
             .answers = "nil",
             .keys = {{.name = "pid", .note = "checked, not looked up: any text will do"},
                      {.name = "clienthost", .note = "checked, not looked up: any text will do"}}});
  MappingRequest xunit{"generate_xunit", &Conductor::generate_xunit, Wrap::LogIt,
                       "Write xunit.xml and report.html into the logs directory: {'fleximo_url': link}."};
  xunit.omit = MappingRequest::Omit::AbsentOrNil;
  table.add(std::move(xunit),
            {.context = "any; the caller need not be registered; the mapping may also be nil",
             .answers = "nil",
             .keys = {{"fleximo_url", "text", Need::Optional, "a link to the job's logs, shown in both files"}}});
  table.add(MappingRequest{
                "generate_html_logs",
                &Conductor::generate_html_logs,
                Wrap::LogIt,
                "Write the HTML log view of the caller's test suite to {'file': path}.",
                {{"pid", 1, Kind::Text}, {"clienthost", 1, Kind::Text}, {"file", 1, Kind::Text}}},
            {.context = "the test suite (after stop_batchrun); any other context gets a generic fault "
                        "naming the context needed and the one the caller is in; with none, nothing is "
                        "written",
             .answers = "nil",
             .keys = {{.name = "file",
                       .note = "the path of the page to write, replaced whole; a character device "
                               "(/dev/null) is written into; never a directory, a FIFO, a socket or a "
                               "block device, the reports or the report log of this server, nor its "
                               "tracking-service results files"}}});
}

Value Conductor::generate_resultsdetails_dom(const Value&) {
  _relvo->generate_dom();
  throw std::runtime_error("generate_resultsdetails_dom: an element tree has no XML-RPC form");
}

Value Conductor::generate_resultsdetails(const Value&) { return resultsdetails_text(*_relvo); }

Value Conductor::generate_resultssummary() { return resultssummary_text(*_relvo->testsuite()); }

Value Conductor::generate_xml_reports(const Mapping&) {
  write_xml_reports(*_relvo, _logsdir);
  return Value();
}

Value Conductor::generate_xunit(const Mapping& args) {
  write_xunit_reports(*_relvo->testsuite(), args, _logsdir, *_log);
  return Value();
}

Value Conductor::generate_html_logs(const Mapping& args) {
  DocNodePtr cur = _get_current_context(args.at("clienthost"), args.at("pid"));
  if (!cur) return Value();
  // The directory is held from the check to the rename: the page lands in
  // the entry that was checked, whatever happens to the path meanwhile.
  FileSlot target(args.at("file").as_text());
  _refuse_own_file(target);
  // Only a test suite has the batch run and the summary that the page shows.
  if (!std::dynamic_pointer_cast<TestSuite>(cur))
    throw WrongContextError("generate_html_logs", "the test suite", cur->text_form());
  // The page is rendered before the file is opened; each log slice is then
  // streamed into the staged file, which replaces the target once complete.
  const LogViewPage page(cur);
  StagedFile file(std::move(target));
  page.write([&](std::string_view piece) { file.write(piece); });
  file.commit();
  return Value();
}

void Conductor::_refuse_own_file(const FileSlot& target) const {
  const std::string quoted = "'" + loggable(target.path()) + "'";
  switch (const FileKind kind = target.kind()) {
    case FileKind::Directory:
      throw ProtectedFileError(quoted + " is a directory: the log view is written to a file");
    case FileKind::Absent:
    case FileKind::Regular:
    case FileKind::CharDevice:
      break;
    default:  // never opened: a FIFO would keep the server waiting for a reader
      throw ProtectedFileError(quoted + " is " + file_kind_text(kind) +
                               ": the log view is written to a regular file or a character device");
  }
  const std::string dir = _logsdir + "/";
  std::vector<std::pair<std::string, std::string>> own = {
      {dir + kResultsDetailsFile, "details report"},
      {dir + kResultsSummaryFile, "summary report"},
      {dir + kXunitFile, "JUnit report"},
      {dir + kReportHtmlFile, "JUnit summary page"},
      {_logfile, "report log"},
      {vrek::results_file_path(_logsdir, Value("vrek")), "tracking-service results file"},
  };
  for (const std::string& written : _vrek_files) own.emplace_back(written, "tracking-service results file");
  for (const auto& [path, what] : own)
    if (target.same_file_as(path))
      throw ProtectedFileError(quoted + " is this server's " + what + " " + loggable(path) +
                               ": the log view is not written over it");
}

}  // namespace relvo
