// The details and summary XML reports of a job.
//
// The details report `ResultsDetails.xml` is the whole element tree under the
// document root `relvo`; the summary report `ResultsSummary.xml` is one
// `jobSummary` element:
//   <jobSummary archiveFilename="a.zip" zelTreePath="/zel">
//     <jobName/> <image/>
//     <passed/> ... <never_ran/>          the suite summary's nine counters
//     <starttime/> <stoptime/> <runtime/>
//     <testbed/> <release/> <submitter/> <user/>
//     <debugProfile>0</debugProfile>
//     <host/>...                          one per host, one empty without hosts
//   </jobSummary>
// Both are written in the XML printer's form (core/xml_printer.hpp) and stay
// well-formed whatever the elements hold: a character XML does not allow is
// written as the visible text "#xHH".
#pragma once

#include <pugixml.hpp>

#include <string>

#include "reports/report_text.hpp"
#include "testsuite/testsuite.hpp"
#include "toplevel/relvo_apex.hpp"

namespace relvo {

// File names of the two reports in the logs directory.
inline constexpr const char* kResultsDetailsFile = "ResultsDetails.xml";
inline constexpr const char* kResultsSummaryFile = "ResultsSummary.xml";

// The details report, declaration included, appended to `out`.
void write_resultsdetails(const Relvo& root, ReportText& out);
// The details report as one text.
std::string resultsdetails_text(const Relvo& root);

// The summary tree of a test suite, its root element `jobSummary`.
void generate_resultssummary_dom(const TestSuite& suite, pugi::xml_document& doc);
// The summary report as one text.
std::string resultssummary_text(const TestSuite& suite);

// Writes both reports into `logsdir` ("<logsdir>/ResultsDetails.xml",
// "<logsdir>/ResultsSummary.xml"): both are complete under temporary names
// before either replaces its file, so a failure leaves both files as they
// were. The details text goes to its file as it is made, never held whole.
void write_xml_reports(const Relvo& root, const std::string& logsdir);

}  // namespace relvo
