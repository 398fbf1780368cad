// The HTML log view: log slices read exactly and decoded safely, in blocks of
// any size, the roll-up of results, the page data of a fixed job, sections
// whose log cannot be read, and a page in which every value is escaped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <kainjow/mustache.hpp>

#include <filesystem>

#include "core/utf8.hpp"
#include "logview/logview.hpp"
#include "reports/report_job.hpp"
#include "reports/report_testing.hpp"
#include "support/element_testing.hpp"

namespace relvo {
namespace {

using testutil::FixedTime;
using testutil::TempDir;

// log() writes the given text to run.log in the fixture's temporary directory and returns that
// path.
class LogSlices : public ::testing::Test {
 protected:
  std::string log(const std::string& text) {
    const std::string path = dir_.file("run.log");
    testutil::write_file(path, text);
    return path;
  }
  TempDir dir_;
};

TEST_F(LogSlices, ReadsExactlyTheSliceAndDecodesIt) {
  struct Case {
    const char* file;
    std::int64_t begin, size;
    const char* text;
    std::int64_t height;
  };
  // begin and size are byte offsets, and a negative size reads to the end. The heights fit 28 plus
  // 14 per line feed of the decoded text: "one\ntwo\n" has two line feeds, giving 28 + 28 = 56. CR
  // LF and a lone CR each count as one line feed. In the last row, bytes 1 to 2 hold half of each
  // of two characters, and each half is replaced rather than dropped.
  const Case cases[] = {
      {"one\ntwo\n", 0, -1, "one\ntwo\n", 56},
      {"one\ntwo\n", 0, 4, "one\n", 42},             // never into the next section's output
      {"one\ntwo\n", 4, 100, "two\n", 42},           // never past the end
      {"one\ntwo\n", 8, -1, "", 28},                 // at the end
      {"one\ntwo\n", 50, 3, "", 28},                 // past the end
      {"no line end", 3, -5, "line end", 28},
      {"a\r\nb\rc\n\r", 0, -1, "a\nb\nc\n\n", 84},   // line ends as LF
      {"ok \xff\xfe \xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82", 0, -1,
       "ok \xEF\xBF\xBD\xEF\xBF\xBD \xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD\xEF\xBF\xBD", 28},
      {"\xC3\xA9\xC3\xA9", 1, 2, "\xEF\xBF\xBD\xEF\xBF\xBD", 28},  // cut inside characters
  };
  for (const Case& c : cases) {
    // repr shows the file text with its control and high bytes in readable form.
    SCOPED_TRACE(testing::Message() << repr(Value(c.file)) << " " << c.begin << " " << c.size);
    LogSlice slice = read_log_slice(log(c.file), c.begin, c.size);
    EXPECT_EQ(slice.text, c.text);
    EXPECT_EQ(slice.height, c.height);
  }
}

// Opening a FIFO for reading blocks until a writer appears, and /dev/null and a directory are not
// regular files. These, a missing file and an empty path must all throw before anything is read.
TEST_F(LogSlices, ReadsOnlyRegularFiles) {
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir_.file("dir"));
  for (const std::string& path : {fifo, dir_.file("dir"), std::string("/dev/null"), dir_.file("missing"),
                                  std::string()}) {
    EXPECT_THROW(read_log_slice(path, 0, -1), std::runtime_error) << path;
  }
  // A negative begin throws, while a negative size only means "to the end".
  EXPECT_THROW(read_log_slice(log("x"), -1, -1), std::runtime_error);
}

// The rows show the precedence: aborted outranks errored and failed; errored outranks failed and
// blocked; blocked and failed outrank skipped; skipped outranks passed. passx counts as passed.
TEST(OverallResult, CombinesTheCountedResultsInOrder) {
  struct Case {
    Mapping counts;
    const char* result;
  };
  const Case cases[] = {
      {{{"passed", 3}, {"passx", 1}}, "passed"},
      {{{"passx", 1}}, "passed"},
      {{{"passed", 3}, {"skipped", 4}}, "skipped"},
      {{{"passed", 3}, {"skipped", 4}, {"blocked", 1}}, "blocked"},
      {{{"passed", 3}, {"blocked", 1}, {"errored", 2}, {"failed", 1}}, "errored"},
      {{{"errored", 2}, {"aborted", 1}, {"failed", 1}}, "aborted"},
      // Results that did not run count as skipped, after the others.
      {{{"passed", 3}, {"never_ran", 2}}, "skipped"},
      {{{"passed", 3}, {"unknown", 1}}, "skipped"},
      {{{"never_ran", 5}, {"unknown", 1}}, "skipped"},
      {{{"failed", 1}, {"never_ran", 5}}, "failed"},
      // Nothing passed: never "passed".
      {{}, "skipped"},
  };
  for (const Case& c : cases) {
    Summary s;
    s.set_args(c.counts);
    EXPECT_EQ(get_overall_result(s).text(), c.result) << repr(c.counts);
  }
  Summary s;
  // A count stored as text rather than an integer makes get_overall_result throw ValueKindError
  // instead of reading it.
  s.set_field("blocked", "1");
  EXPECT_THROW(get_overall_result(s), ValueKindError);
}

// Before each test, builds a small finished job under the fixed clock, with its files in a
// temporary directory. job_ gives access to the suite, its script and the log path.
class LogView : public FixedTime {
 protected:
  void SetUp() override { job_ = testutil::build_small_job(*clock_, dir_.path()); }
  TempDir dir_;
  testutil::SmallJob job_;
};

// Returns the page entry of one test case: the script index selects from testscripts, then the
// test index selects from that script's testcases.
const Mapping& entry_at(const Mapping& page, std::size_t script, std::size_t test) {
  return page.at("testscripts").as_list()[script].as_mapping().at("testcases").as_list()[test].as_mapping();
}

TEST_F(LogView, PageDataOfASmallJob) {
  // The page keys come in a fixed order. runtime is formatted as H:MM:SS text, date as text, and
  // overall_result in upper case, while the totals count test cases.
  const Mapping page = page_info(job_.suite);
  EXPECT_EQ(page.keys(), (std::vector<std::string>{"testscripts", "context", "runtime", "date", "overall_result",
                                                   "total_pass", "total_fail", "end_time"}));
  EXPECT_EQ(page.at("context").as_element(), job_.suite);
  EXPECT_EQ(page.at("runtime"), Value("0:00:08"));
  EXPECT_EQ(page.at("date"), Value("2026-12-14"));
  EXPECT_EQ(page.at("overall_result"), Value("FAILED"));
  EXPECT_EQ(page.at("total_pass"), Value(1));
  EXPECT_EQ(page.at("total_fail"), Value(1));
  // Stopped at 12:00:08.75: the end time is the next whole second.
  EXPECT_EQ(page.at("end_time"), Value(make_datetime(2026, 12, 14, 12, 0, 9)));

  const Mapping& script = page.at("testscripts").as_list().at(0).as_mapping();
  EXPECT_EQ(script.keys(), (std::vector<std::string>{"name", "id", "runtime", "initinfo", "testcases"}));
  EXPECT_EQ(script.at("name"), Value("alpha.py"));
  EXPECT_EQ(script.at("id"), Value("task1"));
  // The script's runtime stays a TimeSpan value, unlike the page's text runtime.
  EXPECT_EQ(script.at("runtime"), Value(TimeSpan(std::chrono::seconds(8))));
  EXPECT_EQ(script.at("testcases").as_list().size(), 5u);

  // The common setup: its name is its id, its sections are its clauses.
  const Mapping& setup = entry_at(page, 0, 0);
  EXPECT_EQ(setup.keys(), (std::vector<std::string>{"name", "id", "result", "runtime", "initinfo", "sections",
                                                    "display_name"}));
  EXPECT_EQ(setup.at("display_name"), Value("commonSetup"));
  EXPECT_TRUE(setup.at("initinfo").is_none());
  const Mapping& clause = setup.at("sections").as_list().at(0).as_mapping();
  EXPECT_EQ(clause.at("data").as_element()->get("name"), Value("configure"));
  EXPECT_EQ(clause.at("result"), Value("passed"));
  // logs pairs the decoded slice with its height: two lines give 56.
  EXPECT_EQ(clause.at("logs"), Value(Mapping{{"data", "configuring\nconfigured\n"}, {"height", 56}}));

  const Mapping& login = entry_at(page, 0, 1);
  EXPECT_EQ(login.keys(), (std::vector<std::string>{"name", "id", "result", "runtime", "initinfo", "sections",
                                                    "metadata", "display_name"}));
  EXPECT_EQ(login.at("id"), Value("tc1"));
  EXPECT_EQ(login.at("display_name"), Value("tc1: Login"));
  // The metadata key tstwversion differs in spelling from the initinfo key tstversion it is filled
  // from.
  EXPECT_EQ(login.at("metadata").as_mapping().keys(),
            (std::vector<std::string>{"swversion", "hwversion", "fwversion", "tstwversion"}));
  EXPECT_EQ(login.at("metadata").as_mapping().at("swversion"), Value("9.1"));
  const Mapping& section = login.at("sections").as_list().at(0).as_mapping();
  EXPECT_EQ(section.at("logs").as_mapping().at("data"), Value("login ok\n"));
  EXPECT_EQ(entry_at(page, 0, 2).at("display_name"), Value("tc2"));
  // A test case without a result shows empty text, and one without sections has an empty list.
  EXPECT_EQ(entry_at(page, 0, 3).at("result"), Value(""));
  EXPECT_TRUE(entry_at(page, 0, 4).at("sections").as_list().empty());
}

// Only the spellings none and None are dropped here; NONE and an empty version are kept, in the
// fixed key order.
TEST_F(LogView, VersionsNoneAreLeftOutOfTheMetadata) {
  auto tc = job_.script->testcases()[0].element_as<Trial>();
  tc->initinfo()->set_args({{"swversion", "none"}, {"hwversion", "None"}, {"fwversion", "NONE"}, {"tstversion", ""}});
  const Mapping metadata = entry_at(page_info(job_.suite), 0, 1).at("metadata").as_mapping();
  EXPECT_EQ(metadata, (Mapping{{"fwversion", "NONE"}, {"tstwversion", ""}}));
}

TEST_F(LogView, EndTimeIsTheStopTimeRoundedUpToASecond) {
  struct Case {
    DateTime stop, end;
    const char* date;
  };
  // A stop time exactly on a second is kept. One microsecond past a second rounds up a full
  // second. Half a second before midnight rounds into the next day, while date stays the stop day.
  const Case cases[] = {
      {make_datetime(2026, 3, 5, 10, 0, 0), make_datetime(2026, 3, 5, 10, 0, 0), "2026-03-05"},
      {make_datetime(2026, 3, 5, 10, 0, 0, 1), make_datetime(2026, 3, 5, 10, 0, 1), "2026-03-05"},
      {make_datetime(2026, 3, 31, 23, 59, 59, 500000), make_datetime(2026, 4, 1, 0, 0, 0), "2026-03-31"},
  };
  for (const Case& c : cases) {
    // The page data is computed again on each pass, so it reflects the changed stop time.
    job_.suite->batchrun()->set_field("stoptime", c.stop);
    const Mapping page = page_info(job_.suite);
    EXPECT_EQ(page.at("end_time"), Value(c.end));
    EXPECT_EQ(page.at("date"), Value(c.date));
  }
}

// A script, a batch run and a null node all throw; only the suite itself has a page.
TEST_F(LogView, OnlyTheTestSuiteHasAPage) {
  for (const DocNodePtr& ctx : {DocNodePtr(job_.script), DocNodePtr(job_.suite->batchrun()), DocNodePtr()})
    EXPECT_ANY_THROW(generate_html(ctx));
}

// A section whose log cannot be read shows one line saying which file and
// why; every other section keeps its text.
TEST_F(LogView, SectionsWhoseLogCannotBeReadShowWhy) {
  const std::string dir = dir_.file("dir");
  std::filesystem::create_directory(dir);
  struct Case {
    std::string path;
    Value begin;
    std::string line;
  };
  // Each reason is one line ending in a line feed, which gives height 42. The path is shown in its
  // quoted text form, so the line feed in it appears as \n, while its markup is escaped only in
  // the HTML.
  const Case cases[] = {
      {dir_.file("missing.log"), 0, "cannot read the log slice of '" + dir_.file("missing.log") +
                                         "': No such file or directory\n"},
      {"/dev/null", 0, "cannot read the log slice of '/dev/null': not a regular file\n"},
      {dir, 0, "cannot read the log slice of '" + dir + "': not a regular file\n"},
      {job_.logpath, -1, "cannot read the log slice of '" + job_.logpath + "': negative begin -1\n"},
      {job_.logpath, "ten", "cannot read the log slice of '" + job_.logpath + "': its begin is not an integer: 'ten'\n"},
      {"", 0, "cannot read the log slice: the section has no log file\n"},
      {"/tmp/a\nb <i>", 0, "cannot read the log slice of '/tmp/a\\nb <i>': No such file or directory\n"},
  };
  // Only the first section of the first test case gets the bad log. The common setup's section,
  // checked below, keeps its text, which shows that one failed read does not spoil the rest of the
  // page.
  auto tc = job_.script->testcases()[0].element_as<Trial>();
  auto section = tc->list_field("sections")[0].as_element();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    section->get_logfile()->set_field("filepath", c.path);
    section->get_logfile()->attrs().set("begin", c.begin);
    const Mapping page = page_info(job_.suite);
    EXPECT_EQ(entry_at(page, 0, 1).at("sections").as_list()[0].as_mapping().at("logs"),
              Value(Mapping{{"data", c.line}, {"height", 42}}));
    EXPECT_EQ(entry_at(page, 0, 0).at("sections").as_list()[0].as_mapping().at("logs").as_mapping().at("data"),
              Value("configuring\nconfigured\n"));
    const std::string html = generate_html(job_.suite);
    // In the HTML, the reason appears escaped by the template engine inside a pre element of its
    // height.
    EXPECT_NE(html.find("<pre style=\"height: 42px\">" + kainjow::mustache::html_escape(c.line) + "</pre>"),
              std::string::npos);
    EXPECT_NE(html.find("<pre style=\"height: 56px\">configuring\nconfigured\n</pre>"), std::string::npos);
  }
}

// A page shows what the page data says: each slice streamed in blocks of any
// size and escaped is the slice's whole text escaped by the template engine.
TEST_F(LogView, PageStreamsEachSliceAsItsWholeTextEscaped) {
  // The log text holds every byte value from 0 to 255, followed by more line ends, high bytes and
  // markup characters.
  std::string tricky;
  for (int c = 0; c < 256; ++c) tricky += static_cast<char>(c);
  tricky += "a\r\nb\rc\r\r\n\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x82\n\xF0\x9F\x98\xC3\xA9\xED\xA0\x80\xC0\xAF<&>\"'\r";
  auto tc = job_.script->add_testcase({{"tcid", "tc9"}});
  // The three sections log the same text followed by their own id, so each slice is distinct.
  for (const char* id : {"s1", "s2", "s3"}) {
    auto section = tc->add_stanza({{"sectionid", id}});
    section->set_parent(tc);
    testutil::run_context(*section, *clock_, job_.logpath, tricky + id, "passed", 1);
  }
  TempDir templates;
  // A minimal template that prints only height:data| per section makes the expected output
  // computable from page_info alone.
  testutil::write_file(templates.file(kLogViewTemplate),
                       "{{#testscripts}}{{#testcases}}{{#sections}}{{logs.height}}:{{logs.data}}|"
                       "{{/sections}}{{/testcases}}{{/testscripts}}");
  std::string expected;
  const Mapping data = page_info(job_.suite);
  for (const Value& script : data.at("testscripts").as_list())
    for (const Value& test : script.as_mapping().at("testcases").as_list())
      for (const Value& section : test.as_mapping().at("sections").as_list()) {
        const Mapping& logs = section.as_mapping().at("logs").as_mapping();
        expected += str(logs.at("height")) + ":" + kainjow::mustache::html_escape(logs.at("data").as_text()) + "|";
      }
  // The whole text is the slice's bytes decoded at once: what is not UTF-8
  // as U+FFFD, then CR LF and a lone CR as LF.
  std::string decoded;
  const std::string text = valid_utf8(tricky + "s2");
  for (std::size_t i = 0; i < text.size(); ++i) {
    decoded += text[i] == '\r' ? '\n' : text[i];
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  EXPECT_NE(expected.find(":" + kainjow::mustache::html_escape(decoded) + "|"), std::string::npos);
  // With a block size of 1, every byte is a block boundary. The sizes from 2 to 7 cut multi-byte
  // sequences and CR LF pairs at other offsets, and 1 << 20 holds the whole log in one block. The
  // output must be identical for all of them.
  for (std::size_t block : {1, 2, 3, 4, 5, 7, 64, 1 << 20}) {
    SCOPED_TRACE(block);
    const LogViewPage page(job_.suite, templates.path(), block);
    std::string html;
    // write passes the page to the callback in pieces; appending the pieces rebuilds the whole
    // page.
    page.write([&](std::string_view piece) { html.append(piece); });
    EXPECT_EQ(html, expected);
  }
}

// The page is measured when it is made and the slices are read again when it
// is written: a log file rotated meanwhile (renamed, and a new one made in its
// place) is not shown as the slice.
TEST_F(LogView, ALogReplacedBeforeThePageIsWrittenShowsWhy) {
  TempDir templates;
  testutil::write_file(templates.file(kLogViewTemplate),
                       "{{#testscripts}}{{#testcases}}{{#sections}}{{logs.data}}|"
                       "{{/sections}}{{/testcases}}{{/testscripts}}");
  // The page is built before the log is rotated and written after it.
  const LogViewPage page(job_.suite, templates.path());
  std::filesystem::rename(job_.logpath, job_.logpath + ".1");
  // A new file of 1000 bytes takes the old path, so a reader that simply reopened the path would
  // find bytes to show.
  testutil::write_file(job_.logpath, std::string(1000, 'x'));
  std::string html;
  page.write([&](std::string_view piece) { html.append(piece); });
  // The template engine escapes the quotes as &apos;. One such line appears for each of the three
  // sections that logged.
  const std::string line = "cannot read the log slice of &apos;" + job_.logpath +
                           "&apos;: the file was replaced while the page was written\n|";
  EXPECT_EQ(html, line + line + line + "|");  // tc3's section logged nothing: nothing to read
}

// Names and log text holding markup appear as text; bytes that are not UTF-8
// never fail the page.
TEST_F(LogView, PageShowsEveryValueEscaped) {
  // The text holds both markup and single quotes, so escaping of tags and of quotes is checked
  // together.
  const std::string script = "<script>document.title='x'</script>";
  job_.suite->initinfo()->set_args({{"name", "job " + script}});
  auto tc = job_.script->add_testcase({{"tcid", "tc9"}, {"name", "name " + script}});
  auto section = tc->add_stanza({{"sectionid", "s " + script}});
  section->set_parent(tc);
  testutil::run_context(*section, *clock_, job_.logpath, "log " + script + " \xff\xfe end\n", "pass\"ed", 1);
  const std::string html = generate_html(job_.suite);
  // No raw script tag may appear anywhere in the page.
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  const std::string escaped = "&lt;script&gt;document.title=&apos;x&apos;&lt;/script&gt;";
  EXPECT_NE(html.find("<h1>job " + escaped + "</h1>"), std::string::npos) << html;
  EXPECT_NE(html.find("tc9: name " + escaped), std::string::npos);
  EXPECT_NE(html.find("s " + escaped + "</h4>"), std::string::npos);
  EXPECT_NE(html.find("log " + escaped + " \xEF\xBF\xBD\xEF\xBF\xBD end\n</pre>"), std::string::npos);
  // The result text goes into a class attribute, so its double quote must become &quot;.
  EXPECT_NE(html.find("class=\"result pass&quot;ed\""), std::string::npos);
  // The login section's text is unaffected by the added test case.
  EXPECT_NE(html.find("<pre style=\"height: 42px\">login ok\n</pre>"), std::string::npos);
  EXPECT_NE(html.find("<td class=\"result FAILED\">FAILED</td>"), std::string::npos);
}

// A missing template throws. Triple braces and the & tag insert a value unescaped, and the body
// that changes the delimiters is refused as well.
TEST_F(LogView, TemplatesThatInsertUnescapedAreRefused) {
  TempDir templates;
  EXPECT_THROW(generate_html(job_.suite, templates.path()), std::runtime_error);  // no template
  for (const char* body : {"{{{date}}}", "{{& date}}", "{{=<% %>=}}<%date%>"}) {
    testutil::write_file(templates.file(kLogViewTemplate), body);
    EXPECT_THROW(generate_html(job_.suite, templates.path()), std::runtime_error) << body;
  }
  testutil::write_file(templates.file(kLogViewTemplate), "{{date}} {{#testscripts}}{{id}}{{/testscripts}}");
  // A template that uses only escaped tags renders the date and the script ids.
  EXPECT_EQ(generate_html(job_.suite, templates.path()), "2026-12-14 task1");
}

// The template found beside the program must match the source copy byte for byte.
TEST(LogViewTemplate, ShippedTemplateIsFoundBesideTheProgram) {
  const std::string source = testutil::read_file(RELVO_SOURCE_DIR "/src/logview/templates/log_view_template.html");
  EXPECT_EQ(testutil::read_file(log_view_templates_dir() + "/" + kLogViewTemplate), source);
}

}  // namespace
}  // namespace relvo
