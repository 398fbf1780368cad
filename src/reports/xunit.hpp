// The JUnit-format export of a job (`xunit.xml`) and its HTML summary
// (`report.html`).
//
// Each test script of the batch run becomes one JUnit test suite, named
// "<nnn>_<label>" (its counter padded to three digits, then the one module
// label its sections declare, else its task id), and each of its common
// sections and testcases, in the order commonSetup, commonVerify,
// commonModify, testcases, commonCleanup, one test case "<nnn>_<name>". A
// case that did not pass carries one entry: "failed" a failure, "errored"
// and "aborted" an error, and every other result that is not "passed" or
// "passx" (skipped, blocked, unknown, never_ran, none at all) a skipped entry,
// so a test that never ran never shows as passed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/logging.hpp"
#include "core/value.hpp"
#include "reports/junit.hpp"
#include "testsuite/testsuite.hpp"

namespace relvo {

inline constexpr const char* kXunitFile = "xunit.xml";
inline constexpr const char* kReportHtmlFile = "report.html";

// The address of the 48x48 report icon that report.html shows.
inline constexpr const char* kReportIconUrl = "https://www.oxbench.com/relvo/images/report-icon-48.png";

// The number left-filled with "0" to three characters; a longer number is
// returned whole (1 -> "001", 1000 -> "1000").
std::string pad_number(std::int64_t number);

// The log link of one case: `fleximo_url` (the request's value, none when it
// did not send one) when it is empty or does not begin with "http"; else that
// address with "&t=<taskid>&tc=<section name>&top=tc" appended, both parts
// percent-encoded, and every "resultsviewer.faces" replaced by "Bravik.jsp".
std::string get_fleximo_url(const Value& fleximo_url, const Value& taskid, const Value& section_name);

// The JUnit suites of the job's test scripts, in batch-run order. Sections
// that declare no module are logged at debug level to `log`.
std::vector<JUnitSuite> xunit_suites(const TestSuite& suite, const Mapping& args, Logger& log);

// The HTML summary: the suite's name (linked to `fleximo_url` when the
// request sent an http or https address), its seven result counts and its
// success rate with two decimals. Every inserted value is escaped.
std::string report_html(const TestSuite& suite, const Mapping& args);

// Builds both texts, then writes "<logsdir>/xunit.xml" and
// "<logsdir>/report.html"; a failure before both texts are complete
// changes neither file.
void write_xunit_reports(const TestSuite& suite, const Mapping& args, const std::string& logsdir, Logger& log);

}  // namespace relvo
