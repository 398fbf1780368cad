/*
 * Builds the two XML job reports and writes them into the logs directory. write_resultsdetails
 * writes the declaration and the root tag with its namespace attributes by hand, then lets
 * ReportText render the suite subtree. generate_resultssummary_dom assembles the jobSummary tree
 * from the suite's init info, summary and package list. write_xml_reports streams the details into
 * one staged file, builds the summary text, and commits the two staged files only at its end.
 */
#include "reports/xml_reports.hpp"

#include <memory>
#include <stdexcept>

#include "core/staged_file.hpp"
#include "core/xml_printer.hpp"

namespace relvo {

namespace {

// A falsy value becomes an empty attribute or text instead of its printed form.
std::string text_or_empty(const Value& v) { return v.truthy() ? str(v) : std::string(); }

// The containers a suite is built with; a report cannot be made without them.
template <class T>
const T& part(const std::shared_ptr<T>& p, const char* what) {
  if (!p) throw std::runtime_error(std::string("the test suite has no ") + what);
  return *p;
}

}  // namespace

void write_resultsdetails(const Relvo& root, ReportText& out) {
  std::string& buf = out.buffer();
  buf += "<?xml version=\"1.0\" ?>\n<";
  buf += root.get_tag();
  for (const auto& a : root.field("NSMAP").as_mapping()) {
    buf += ' ';
    buf += a.key;
    buf += "=\"";
    append_escaped_xml(buf, str(a.value));
    buf += '"';
  }
  auto suite = root.testsuite();
  // A root without a suite closes itself, so the text stays well-formed.
  if (!suite) {
    buf += "/>\n";
    return;
  }
  buf += ">\n";
  out.element(*suite, 1);
  out.buffer() += "</" + root.get_tag() + ">\n";
}

std::string resultsdetails_text(const Relvo& root) {
  ReportText out;
  write_resultsdetails(root, out);
  return out.take();
}

void generate_resultssummary_dom(const TestSuite& suite, pugi::xml_document& doc) {
  const SuiteInitInfo& info = part(suite.initinfo(), "init info");
  const Summary& summary = part(suite.summary(), "summary");
  const ZelTree& zel = part(info.zel(), "package list");
  pugi::xml_node root = append_xml_element(doc, "jobSummary");
  append_xml_attribute(root, "archiveFilename", text_or_empty(suite.archivefile()));
  append_xml_attribute(root, "zelTreePath", text_or_empty(zel.get("path")));
  set_xml_text(append_xml_element(root, "jobName"), text_or_empty(info.name()));
  set_xml_text(append_xml_element(root, "image"), text_or_empty(info.get("image")));
  // The appends follow the report's element order: attributes, jobName and image, the nine
  // counters, the three times, then the four init-info fields.
  summary.generate_resultsonly_dom(root);
  for (const char* field : {"starttime", "stoptime", "runtime"}) suite.generate_simple_elt_dom(root, field);
  for (const char* field : {"testbed", "release", "submitter", "user"}) info.generate_simple_elt_dom(root, field);
  set_xml_text(append_xml_element(root, "debugProfile"), "0");
  // Without hosts, one empty host element is still written, so the element is always present.
  if (info.host_count() > 0) info.hosts()->generate_dom(root);
  else append_xml_element(root, "host");
}

std::string resultssummary_text(const TestSuite& suite) {
  pugi::xml_document doc;
  generate_resultssummary_dom(suite, doc);
  return print_xml(doc);
}

void write_xml_reports(const Relvo& root, const std::string& logsdir) {
  StagedFile details(logsdir + "/" + kResultsDetailsFile);
  {
    ReportText out([&](std::string_view chunk) { details.write(chunk); });
    write_resultsdetails(root, out);
    // Passes whatever is left in the buffer to the staged details file before the summary is
    // built.
    out.flush();
  }
  auto suite = root.testsuite();
  if (!suite) throw std::runtime_error("the report has no test suite");
  const std::string summary_text = resultssummary_text(*suite);
  StagedFile summary(logsdir + "/" + kResultsSummaryFile);
  summary.write(summary_text);
  // Neither file is committed until both texts are staged, so a throw above reaches no commit,
  // including the missing-suite check that comes after the details were written.
  details.commit();
  summary.commit();
}

}  // namespace relvo
