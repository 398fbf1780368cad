// The JUnit export and its HTML summary: numbering, links, the entry each
// result calls for, the exact texts of a fixed job, the schema, and the
// escaping of everything report.html inserts.
#include <gtest/gtest.h>

#include <memory>

#include "exceptions/aux_faults.hpp"
#include "reports/report_job.hpp"
#include "reports/report_testing.hpp"
#include "reports/xunit.hpp"
#include "support/element_testing.hpp"

namespace relvo {
namespace {

using testutil::FixedTime;
using testutil::TempDir;

// Path of the JUnit schema given to xmllint; RELVO_SOURCE_DIR is a string macro joined to the
// literal at compile time.
const std::string kSchema = RELVO_SOURCE_DIR "/tests/reports/junit-10.xsd";

// Zero-fills to at least three digits and leaves longer numbers whole, e.g. 42 gives "042" and
// 12345 stays "12345".
TEST(PadNumber, FillsToThreeDigits) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {1, "001"}, {7, "007"}, {42, "042"}, {999, "999"}, {1000, "1000"}, {12345, "12345"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(pad_number(n), text) << n;
}

// Empty or null gives "", and a URL whose scheme is not exactly lowercase http or https ("Http"
// included) is returned unchanged. Otherwise &t=, &tc= and &top=tc are appended with task and
// section percent-encoded ("task 1" becomes "task%201"), and the resultsviewer.faces page in the
// path is swapped for another page.
TEST(FleximoUrl, AppendsEncodedPartsToHttpAddressesOnly) {
  struct Case {
    Value url;
    const char* expected;
  };
  const Case cases[] = {
      {Value(), ""},
      {"", ""},
      {"ftp://h/resultsviewer.faces", "ftp://h/resultsviewer.faces"},
      {"Http://h/x", "Http://h/x"},
      {"http://h/x?id=1", "http://h/x?id=1&t=task%201&tc=a%26b%3Dc%2Fd%20%3Cs%3E&top=tc"},
      {"https://h/resultsviewer.faces?id=1",
       "https://h/Bravik.jsp?id=1&t=task%201&tc=a%26b%3Dc%2Fd%20%3Cs%3E&top=tc"},
  };
  for (const Case& c : cases) EXPECT_EQ(get_fleximo_url(c.url, "task 1", "a&b=c/d <s>"), c.expected) << repr(c.url);
  // A section named after the page is renamed with it.
  EXPECT_EQ(get_fleximo_url("http://h/v", "t", "resultsviewer.faces"), "http://h/v&t=t&tc=Bravik.jsp&top=tc");
}

// Routes the named test logger into an in-memory handler at debug level and builds the small job.
// TearDown removes the handler so later tests using the same logger do not add records to it.
class Xunit : public FixedTime {
 protected:
  void SetUp() override {
    log_.add_handler(records_);
    log_.set_level(LogLevel::Debug);
    job_ = testutil::build_small_job(*clock_, dir_.path());
  }
  void TearDown() override { log_.remove_handler(records_); }

  Logger& log_ = Logger::get("oxbench.relvo.tests.xunit");
  std::shared_ptr<MemoryLogHandler> records_ = std::make_shared<MemoryLogHandler>();
  TempDir dir_;
  testutil::SmallJob job_;
};

TEST_F(Xunit, GoldenTextOfASmallJob) {
  // xunit_suites makes one JUnit suite per test script and junit_xml prints them with times to six
  // decimals. Only tc2 (failed) and Never (no result) get an entry, each linking to the URL with
  // task and case id appended, and & escaped as &amp;.
  const std::string text = junit_xml(xunit_suites(*job_.suite, {{"fleximo_url", "http://fx/r?j=1"}}, log_));
  EXPECT_EQ(text, R"X(<?xml version="1.0" ?>
<testsuites tests="5" failures="1" errors="0" time="8.000000">
  <testsuite name="001_connect" tests="5" failures="1" errors="0" skipped="1" time="8.000000">
    <testcase name="001_commonSetup" time="1.000000">
      <system-out># FIXME: fill this with the STDOUT of the test run</system-out>
      <system-err># FIXME: fill this with the STDERR of the test run</system-err>
    </testcase>
    <testcase name="002_Login" time="2.000000">
      <system-out># FIXME: fill this with the STDOUT of the test run</system-out>
      <system-err># FIXME: fill this with the STDERR of the test run</system-err>
    </testcase>
    <testcase name="003_tc2" time="2.000000">
      <failure type="failure" message="Test failed"> Please see the fleximo link to view the log: http://fx/r?j=1&amp;t=task1&amp;tc=tc2&amp;top=tc</failure>
      <system-out># FIXME: fill this with the STDOUT of the test run</system-out>
      <system-err># FIXME: fill this with the STDERR of the test run</system-err>
    </testcase>
    <testcase name="004_Never" time="2.000000">
      <skipped type="skipped" message="Test (no result)"> Please see the fleximo link to view the log: http://fx/r?j=1&amp;t=task1&amp;tc=Never&amp;top=tc</skipped>
      <system-out># FIXME: fill this with the STDOUT of the test run</system-out>
      <system-err># FIXME: fill this with the STDERR of the test run</system-err>
    </testcase>
    <testcase name="005_commonCleanup" time="1.000000">
      <system-out># FIXME: fill this with the STDOUT of the test run</system-out>
      <system-err># FIXME: fill this with the STDERR of the test run</system-err>
    </testcase>
  </testsuite>
</testsuites>
)X");
  // The three testcases and the cleanup declare no module.
  int undeclared = 0;
  for (const auto& r : records_->records)
    if (r.level == LogLevel::Debug && r.message.starts_with("No testcase module declared for section ")) ++undeclared;
  EXPECT_EQ(undeclared, 4);
  // Each message names the section by its repr, e.g. Testcase(id=tc1) for the first test case.
  EXPECT_TRUE(records_->contains("No testcase module declared for section Testcase(id=tc1)."));
  EXPECT_TRUE(records_->contains("No testcase module declared for section Stanza(tag='commonCleanup', "
                                 "name='commonCleanup')."));
}

// Every result a case can hold, and the entry it gets: only passed and passx
// stand as passed.
TEST_F(Xunit, EachResultGetsItsEntry) {
  struct Case {
    Value result;
    const char* entry;  // "" for none
    const char* message;
  };
  // Matching is case-sensitive, so "Passed" is not a pass and becomes skipped with its own text in
  // the message; an empty string and null both give "(no result)".
  const Case cases[] = {
      {"passed", "", ""},
      {"passx", "", ""},
      {"failed", "failure", "Test failed"},
      {"errored", "error", "Test errored"},
      {"aborted", "error", "Test aborted"},
      {"skipped", "skipped", "Test skipped"},
      {"blocked", "skipped", "Test blocked"},
      {"unknown", "skipped", "Test unknown"},
      {"never_ran", "skipped", "Test never_ran"},
      {"Passed", "skipped", "Test Passed"},
      {"", "skipped", "Test (no result)"},
      {Value(), "skipped", "Test (no result)"},
  };
  // The job's scripts are replaced by one script under task "t9", so the single suite is "001_t9".
  // The loop then adds one testcase "tc" per case, carrying that case's result value.
  auto script = std::make_shared<TestScript>("/l/s.log");
  job_.suite->batchrun()->testscripts().clear();
  job_.suite->batchrun()->add_testscript(script, "t9");
  for (const Case& c : cases) {
    auto tc = script->add_testcase({{"tcid", "tc"}, {"name", "tc"}});
    tc->result()->set_field("value", c.result);
  }
  const auto suites = xunit_suites(*job_.suite, {}, log_);
  ASSERT_EQ(suites.size(), 1u);
  EXPECT_EQ(suites[0].name, "001_t9");
  ASSERT_EQ(suites[0].cases.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const JUnitCase& jc = suites[0].cases[i];
    const Case& c = cases[i];
    SCOPED_TRACE(repr(c.result));
    // Cases are numbered from 1 in script order and zero-padded, so the third case is "003_tc".
    EXPECT_EQ(jc.name, pad_number(static_cast<std::int64_t>(i + 1)) + "_tc");
    if (!*c.entry) {
      EXPECT_TRUE(jc.entries.empty());
      continue;
    }
    ASSERT_EQ(jc.entries.size(), 1u);
    // Indexing this array by the entry kind assumes the kinds are ordered failure, error, skipped
    // with values 0, 1 and 2.
    const char* tags[] = {"failure", "error", "skipped"};
    EXPECT_STREQ(tags[static_cast<int>(jc.entries[0].kind)], c.entry);
    EXPECT_EQ(jc.entries[0].message, c.message);
    // No fleximo_url is given, so the output ends after the fixed prompt with nothing appended.
    EXPECT_EQ(jc.entries[0].output, " Please see the fleximo link to view the log: ");
  }
}

// A suite is named after the last dot-separated label when every declared string module shares it,
// so "a.b.common" and "x.common" give "common" and the case without a module is ignored. Differing
// labels or no cases fall back to the task id, and the non-string 7 does not count against "solo".
// Suites are numbered across the job, while case numbers restart at 001 in each suite.
TEST_F(Xunit, SuiteNamesFollowTheModuleLabels) {
  auto batch = job_.suite->batchrun();
  batch->testscripts().clear();
  auto add_script = [&](const char* taskid, std::vector<Value> modules) {
    auto script = std::make_shared<TestScript>("/l/s.log");
    batch->add_testscript(script, taskid);
    for (const Value& m : modules) {
      auto tc = script->add_testcase({{"tcid", "tc"}, {"name", "tc"}});
      if (!m.is_none()) tc->set_field("extra", Mapping{{"module", m}});
    }
  };
  add_script("same", {"a.b.common", "x.common", Value()});
  add_script("differ", {"a.one", "a.two"});
  add_script("none", {});
  add_script("plain", {"solo", 7});
  const auto suites = xunit_suites(*job_.suite, {}, log_);
  std::vector<std::string> names;
  for (const auto& s : suites) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"001_common", "002_differ", "003_none", "004_solo"}));
  EXPECT_EQ(suites[1].cases.front().name, "001_tc");
}

TEST_F(Xunit, WrittenDocumentIsValidJUnitEvenWithHostileTexts) {
  // Markup characters, control bytes, a byte that is not UTF-8 and an emoji go into the case id
  // and name, the result value, the task id and the URL.
  const std::string nasty = std::string("<b>\"q\" & \x1b\x01 \xff bad \xF0\x9F\x98\x80");
  auto tc = job_.script->add_testcase({{"tcid", nasty}, {"name", nasty}});
  tc->result()->set_args({{"value", nasty}});
  job_.script->initinfo()->set_field("taskid", nasty);
  write_xunit_reports(*job_.suite, {{"fleximo_url", "http://fx/" + nasty}}, dir_.path(), log_);
  // Validates xunit.xml against the JUnit schema, and the emoji must appear unescaped in the file.
  auto lint = testutil::xmllint(dir_.file("xunit.xml"), kSchema);
  EXPECT_EQ(lint.status, 0) << lint.output;
  EXPECT_NE(testutil::read_file(dir_.file("xunit.xml")).find("\xF0\x9F\x98\x80"), std::string::npos);
  EXPECT_TRUE(records_->contains("Generating xunit report files"));
}

TEST_F(Xunit, NothingIsWrittenWhenTheExportCannotBeBuilt) {
  testutil::write_file(dir_.file("xunit.xml"), "old xunit");
  testutil::write_file(dir_.file("report.html"), "old html");
  // A non-string fleximo_url throws TypeMismatchError, and a testcase whose stoptime is null
  // throws ValueKindError. In both cases the old xunit.xml and report.html stay as they were and
  // no other file appears.
  EXPECT_THROW(write_xunit_reports(*job_.suite, {{"fleximo_url", 5}}, dir_.path(), log_), TypeMismatchError);
  job_.script->list_field("testcases")[0].as_element()->set_field("stoptime", Value());
  EXPECT_THROW(write_xunit_reports(*job_.suite, {}, dir_.path(), log_), ValueKindError);
  EXPECT_EQ(testutil::read_file(dir_.file("xunit.xml")), "old xunit");
  EXPECT_EQ(testutil::read_file(dir_.file("report.html")), "old html");
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"report.html", "script.log", "xunit.xml"}));
}

class ReportHtml : public Xunit {
 protected:
  void SetUp() override {
    Xunit::SetUp();
    // Sets passed 6, passx 1 and failed 1, leaving the other counts at 0, for the HTML tests.
    job_.suite->summary()->set_args({{"passed", 6}, {"passx", 1}, {"failed", 1}});
  }
};

TEST_F(ReportHtml, GoldenTextWithoutFinalLineEnd) {
  job_.suite->initinfo()->set_args({{"name", "nightly"}});
  // The success rate counts passed and passx over all results: (6 + 1) / 8 gives 87.50%, and 2
  // passed with nothing else gives 100.00%. The text ends at </table> with no final line end, and
  // & in the link becomes &amp;.
  const std::string html = report_html(*job_.suite, {{"fleximo_url", "https://fx/run?id=1&x=2"}});
  EXPECT_EQ(html, std::string(R"(<style type='text/css'>
    div#main-panel-content>table table{min-width:580px;}
    div#main-panel-content>table table tbody td.tdFirst{width:141px;}
    div#main-panel-content>table.tblReport {margin-top: 1em; margin-left: 1em;}
</style>
<table class='tblReport'>
    <tbody>
        <tr>
            <td class='tdFirst'>
                <img style="width: 48px; height: 48px;
                           "src=
                           ")") + kReportIconUrl + R"("
                />
            </td>
            <td>
                <a href="https://fx/run?id=1&amp;x=2">nightly</a> (P: 6, Px: 1,
                         F: 1,
                         S: 0, B: 0,
                         E: 0, A: 0)
                <br /><b>Success Rate</b>: 87.50%
            </td>
        </tr>
    </tbody>
</table>)");
  job_.suite->summary()->set_args({{"passed", 2}, {"passx", 0}, {"failed", 0}});
  EXPECT_NE(report_html(*job_.suite, {}).find("Success Rate</b>: 100.00%\n"), std::string::npos);
}

// Only an http or https address becomes a link; every inserted value is escaped.
TEST_F(ReportHtml, TitleIsEscapedAndLinksOnlyWebAddresses) {
  job_.suite->initinfo()->set_args({{"name", "<script>alert('x')</script> & \xff"}});
  // <, >, ' and & are escaped as entities, and the byte that is not UTF-8 is replaced by the three
  // bytes shown.
  const std::string escaped = "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; \xEF\xBF\xBD";
  struct Case {
    Mapping args;
    std::string title;
  };
  // Unlike get_fleximo_url, an http or https scheme in any letter case makes a link here. Empty,
  // null, javascript: and httpx: addresses give the bare title, and the quote and angle brackets
  // inside href are escaped.
  const Case cases[] = {
      {{}, escaped},
      {{{"fleximo_url", ""}}, escaped},
      {{{"fleximo_url", Value()}}, escaped},
      {{{"fleximo_url", "javascript:alert(1)"}}, escaped},
      {{{"fleximo_url", "httpx://h"}}, escaped},
      {{{"fleximo_url", "HTTP://h/\"><script>x</script>"}},
       "<a href=\"HTTP://h/&quot;&gt;&lt;script&gt;x&lt;/script&gt;\">" + escaped + "</a>"},
  };
  for (const Case& c : cases) {
    const std::string html = report_html(*job_.suite, c.args);
    // Matching the title with its exact indentation and the following text also pins where it sits
    // in the HTML.
    EXPECT_NE(html.find("                " + c.title + " (P: 6, Px: 1,\n"), std::string::npos) << html;
  }
}

}  // namespace
}  // namespace relvo
