/*
 * Turns a finished suite into JUnit suites and a small HTML summary, and writes both files.
 * xunit_suites walks the batch run's test scripts. For each script, script_suite walks the section
 * lists in a fixed order and numbers the sections with one counter across all lists. section_case
 * turns each section into a JUnit case whose result word picks its failure, error or skipped
 * entry. report_html fills a fixed table from the suite summary's counters and success rate.
 * write_xunit_reports validates the arguments, builds both texts, then replaces both files
 * together.
 */
#include "reports/xunit.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>

#include "core/staged_file.hpp"
#include "core/utf8.hpp"
#include "reports/tree_reading.hpp"
#include "testscript/testscript.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

namespace {

// The lists of a test script that the export walks, in this order.
constexpr const char* kSectionLists[] = {"commonSetup", "commonVerify", "commonModify", "testcases",
                                         "commonCleanup"};

constexpr const char* kStdout = "# FIXME: fill this with the STDOUT of the test run";
constexpr const char* kStderr = "# FIXME: fill this with the STDERR of the test run";

// Keeps only letters, digits and - . _ ~, and writes every other byte as %XX in upper-case hex,
// including each byte of a multi-byte UTF-8 character: "a b/c" -> "a%20b%2Fc".
std::string percent_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 0xF];
    }
  }
  return out;
}

// Searching resumes after the inserted text, so a replacement that itself contains `from` is not
// matched again and the loop ends.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// The last piece of the section's extra['module'], or nothing when the
// section declares no module (no extra mapping, no text under "module").
std::optional<std::string> module_label(const DocNode& section) {
  const Value extra = section.get("extra");
  if (!extra.is_mapping()) return std::nullopt;
  const Value* module = extra.as_mapping().find("module");
  if (!module || !module->is_text()) return std::nullopt;
  const std::string& text = module->as_text();
  const std::size_t dot = text.rfind('.');
  // Only the text after the last dot is kept: "pkg.tests.login" -> "login"; a module without a dot
  // is returned whole.
  return dot == std::string::npos ? text : text.substr(dot + 1);
}

// Adds the entry that a section's result word calls for.
void add_result_entry(JUnitCase& c, const std::string& value, const std::string& output) {
  // Passing results get no entry, so the case counts as passed.
  if (value == "passed" || value == "passx") return;
  // A section with no result word is reported as skipped, never as passed.
  if (value.empty()) {
    c.add_skipped("Test (no result)", output);
    return;
  }
  std::string message = "Test " + value;
  if (value == "failed") c.add_failure(std::move(message), output);
  else if (value == "errored" || value == "aborted") c.add_error(std::move(message), output);
  else c.add_skipped(std::move(message), output);
}

JUnitCase section_case(const DocNode& section, std::int64_t counter, const Mapping& args, const Value& taskid) {
  const Value name = section.read("name");
  JUnitCase c;
  // The counter is the section's place among all of the script's sections: the 12th section
  // becomes "012_<name>".
  c.name = pad_number(counter) + "_" + str(name);
  // The elapsed time is stoptime minus starttime, both read as date-times.
  c.elapsed = section.field("stoptime").as_datetime() - section.field("starttime").as_datetime();
  c.stdout_text = kStdout;
  c.stderr_text = kStderr;
  const Value result = reports::result_value(section);
  // Whichever entry the case gets carries this log link, built from the request's fleximo_url, the
  // script's task id and the section name.
  const std::string output =
      " Please see the fleximo link to view the log: " + get_fleximo_url(args.get("fleximo_url"), taskid, name);
  add_result_entry(c, result.as_text(), output);
  return c;
}

JUnitSuite script_suite(const TestScript& script, std::int64_t counter, const Mapping& args, Logger& log) {
  const Value taskid = script.initinfo()->taskid();
  JUnitSuite s;
  std::set<std::string> labels;
  // One counter spans all five lists, so case numbers continue from commonSetup through
  // commonCleanup instead of restarting for each list.
  std::int64_t tc_counter = 0;
  for (const char* list : kSectionLists) {
    for (const Value& item : script.list_field(list)) {
      const DocNodePtr& section = item.as_element();
      if (!section) throw std::runtime_error(std::string("a test script's ") + list + " holds no element");
      // The labels go into a set, so sections that repeat the same module count as one label.
      if (auto label = module_label(*section)) labels.insert(*label);
      else log.debug("No testcase module declared for section {}.", section->text_form());
      s.cases.push_back(section_case(*section, ++tc_counter, args, taskid));
    }
  }
  // The module label names the suite only when exactly one distinct label was found; none or
  // several fall back to the task id: {login} -> "003_login", {login, auth} -> "003_<taskid>".
  s.name = pad_number(counter) + "_" + (labels.size() == 1 ? *labels.begin() : str(taskid));
  return s;
}

std::string escape_html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The text is escaped after it passes through valid_utf8; the five replaced characters cover
  // element text and both single- and double-quoted attributes.
  for (char c : valid_utf8(s)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

bool is_web_address(const Value& v) {
  if (!v.is_text()) return false;
  std::string head = v.as_text().substr(0, 8);
  for (char& c : head)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return head.starts_with("http://") || head.starts_with("https://");
}

std::string report_title(const TestSuite& suite, const Mapping& args) {
  const std::string name = escape_html(str(suite.initinfo()->name()));
  const Value* url = args.find("fleximo_url");
  // Any other text, or no fleximo_url at all, leaves the title as the plain escaped name.
  if (url && is_web_address(*url)) return "<a href=\"" + escape_html(url->as_text()) + "\">" + name + "</a>";
  return name;
}

std::string count_text(const Mapping& results, const char* key) {
  const Value* v = results.find(key);
  // A missing counter stops the report rather than showing an empty count.
  if (!v) throw std::runtime_error(std::string("the suite summary has no '") + key + "'");
  return escape_html(str(*v));
}

}  // namespace

std::string pad_number(std::int64_t number) {
  std::string s = std::to_string(number);
  // Both callers count from 1, so only positive numbers arrive here.
  if (s.size() < 3) s.insert(0, 3 - s.size(), '0');
  return s;
}

std::string get_fleximo_url(const Value& fleximo_url, const Value& taskid, const Value& section_name) {
  // A missing or non-text fleximo_url yields an empty link.
  if (!fleximo_url.is_text()) return "";
  std::string url = fleximo_url.as_text();
  if (url.empty() || !url.starts_with("http")) return url;
  url += "&t=" + percent_encode(str(taskid)) + "&tc=" + percent_encode(str(section_name)) + "&top=tc";
  replace_all(url, "resultsviewer.faces", "Bravik.jsp");
  return url;
}

std::vector<JUnitSuite> xunit_suites(const TestSuite& suite, const Mapping& args, Logger& log) {
  auto batchrun = suite.batchrun();
  if (!batchrun) throw std::runtime_error("the test suite has no batch run");
  std::vector<JUnitSuite> out;
  std::int64_t counter = 0;
  // Suites are numbered from 1 in batch-run order; anything in the list that is not a test script
  // stops the whole export.
  for (const Value& item : batchrun->testscripts()) {
    auto script = item.element_as<TestScript>();
    if (!script) throw std::runtime_error("the batch run holds something that is no test script");
    out.push_back(script_suite(*script, ++counter, args, log));
  }
  return out;
}

std::string report_html(const TestSuite& suite, const Mapping& args) {
  auto summary = suite.summary();
  if (!summary) throw std::runtime_error("the test suite has no summary");
  const Mapping results = summary->to_mapping();
  const Value* rate = results.find("success_rate");
  // success_rate must be present and numeric; it is printed with two decimals, e.g. 66.666... ->
  // "66.67".
  if (!rate || !rate->is_number()) throw std::runtime_error("the suite summary has no success rate");
  char rate_text[64];
  std::snprintf(rate_text, sizeof rate_text, "%.2f", rate->as_real());

  std::string html;
  html += "<style type='text/css'>\n";
  html += "    div#main-panel-content>table table{min-width:580px;}\n";
  html += "    div#main-panel-content>table table tbody td.tdFirst{width:141px;}\n";
  html += "    div#main-panel-content>table.tblReport {margin-top: 1em; margin-left: 1em;}\n";
  html += "</style>\n";
  html += "<table class='tblReport'>\n";
  html += "    <tbody>\n";
  html += "        <tr>\n";
  html += "            <td class='tdFirst'>\n";
  html += "                <img style=\"width: 48px; height: 48px;\n";
  html += "                           \"src=\n";
  html += "                           \"" + escape_html(kReportIconUrl) + "\"\n";
  html += "                />\n";
  html += "            </td>\n";
  html += "            <td>\n";
  // The seven counts shown are passed, passx, failed, skipped, blocked, errored and aborted;
  // unknown and never_ran are not listed.
  html += "                " + report_title(suite, args) + " (P: " + count_text(results, "passed") +
          ", Px: " + count_text(results, "passx") + ",\n";
  html += "                         F: " + count_text(results, "failed") + ",\n";
  html += "                         S: " + count_text(results, "skipped") + ", B: " + count_text(results, "blocked") +
          ",\n";
  html += "                         E: " + count_text(results, "errored") + ", A: " + count_text(results, "aborted") +
          ")\n";
  html += "                <br /><b>Success Rate</b>: " + std::string(rate_text) + "%\n";
  html += "            </td>\n";
  html += "        </tr>\n";
  html += "    </tbody>\n";
  html += "</table>";
  return html;
}

void write_xunit_reports(const TestSuite& suite, const Mapping& args, const std::string& logsdir, Logger& log) {
  // fleximo_url is validated as text before any report is built.
  ParamGuard::validate({{"fleximo_url", 0, Kind::Text}}, args);
  log.info("Generating xunit report files");
  const std::string xunit = junit_xml(xunit_suites(suite, args, log));
  const std::string html = report_html(suite, args);
  const std::filesystem::path dir(logsdir);
  replace_files({{(dir / kXunitFile).string(), xunit}, {(dir / kReportHtmlFile).string(), html}});
}

}  // namespace relvo
