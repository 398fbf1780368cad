// The result queries over a fixed job.
#include "reports/result_queries.hpp"

#include <gtest/gtest.h>

#include "core/logging.hpp"
#include "exceptions/fault_catalog.hpp"
#include "reports/job_fixture.hpp"
#include "reports/report_testing.hpp"
#include "support/element_testing.hpp"

namespace relvo {
namespace {

using testutil::FixedTime;

// Members are built in declaration order, so j exists before step reads from it. step is A2, the
// second child of A, the first step of connect.
class ResultQueries : public FixedTime {
 protected:
  testutil::Job j = testutil::make_job();
  // A step inside the section of the testcase login.
  DocNodePtr step = j.connect->strides()[0].as_element()->field("strides").as_list()[1].as_element();
};

// make_job never links steps A and A2 to their parents, so both links are set here before
// searching upwards. A subtest, a section and a nested step all reach script 1. The suite, the
// batch run and null have no script above them and throw. find_enclosing_testsuite answers the
// suite itself when given it, and null for a detached script or for null.
TEST_F(ResultQueries, ScriptFoundFromBelow) {
  step->set_parent(j.connect->strides()[0].as_element());
  j.connect->strides()[0].as_element()->set_parent(j.connect);
  for (const DocNodePtr& ctx : std::vector<DocNodePtr>{j.script1, j.login, j.retry, j.connect, step})
    EXPECT_EQ(reports::find_parent_testscript(ctx), j.script1) << ctx->text_form();
  for (const DocNodePtr& ctx : std::vector<DocNodePtr>{j.suite, j.batchrun, nullptr})
    EXPECT_THROW(reports::find_parent_testscript(ctx), TestscriptNotFound);
  EXPECT_EQ(reports::find_enclosing_testsuite(j.connect), j.suite);
  EXPECT_EQ(reports::find_enclosing_testsuite(j.suite), j.suite);
  EXPECT_EQ(reports::find_enclosing_testsuite(std::make_shared<TestScript>()), nullptr);
  EXPECT_EQ(reports::find_enclosing_testsuite(nullptr), nullptr);
}

// Results are answered as stored, in lower case, and a result never set reads "". subtest_result
// from logout finds retry, which sits under login, so any testcase's subtests are searched.
TEST_F(ResultQueries, ResultsOfTestcasesAndSubtestsAsStored) {
  // Any testcase of the enclosing script, not only the caller's own.
  EXPECT_EQ(reports::testcase_result(j.connect, "login"), Value("passed"));
  EXPECT_EQ(reports::testcase_result(j.connect, "logout"), Value(""));
  EXPECT_EQ(reports::subtest_result(j.logout, "retry"), Value("failed"));
  EXPECT_EQ(reports::subtest_result(j.script1, "lockout"), Value(""));
}

// Contexts with no script above them, and null, raise the not-found error for the id rather than
// TestscriptNotFound. The fault code is 102 for a testcase and 103 for a subtest.
TEST_F(ResultQueries, UnknownIdsGiveNotFound) {
  const struct {
    DocNodePtr ctx;
    const char* id;
  } cases[] = {{j.connect, "nope"}, {j.suite, "login"}, {j.batchrun, "login"}, {nullptr, "login"}};
  for (const auto& c : cases) {
    try {
      reports::testcase_result(c.ctx, c.id);
      ADD_FAILURE() << c.id;
    } catch (const TestcaseNotFound& e) {
      EXPECT_EQ(e.faultCode, 102);
      EXPECT_EQ(std::string(e.what()), std::string("Testcase with ID ") + c.id + " not found");
    }
    try {
      reports::subtest_result(c.ctx, c.id);
      ADD_FAILURE() << c.id;
    } catch (const SubTestNotFound& e) {
      EXPECT_EQ(e.faultCode, 103);
      EXPECT_EQ(std::string(e.what()), std::string("Subtest with ID ") + c.id + " not found");
    }
  }
}

// Records logged during each test are kept in memory for inspection. The handler is removed in
// TearDown so it does not outlive the test.
class ResultsByTask : public ResultQueries {
 protected:
  void SetUp() override { log.add_handler(records); }
  void TearDown() override { log.remove_handler(records); }
  Logger& log = Logger::get("oxbench.relvo.reports_test");
  std::shared_ptr<MemoryLogHandler> records = std::make_shared<MemoryLogHandler>();
};

// Subtests come first, keyed "testcase.subtest", then the testcases. commonSetup and commonCleanup
// are left out, and results keep their stored case. A script with no entries gives {}, an empty
// suite gives {}, and nothing is logged.
TEST_F(ResultsByTask, SubtestsFirstNoCommon) {
  EXPECT_EQ(repr(reports::results_by_task(*j.suite, log)),
            "{'task1': {'login.retry': 'failed', 'login.lockout': '', 'login': 'passed', 'logout': ''}, "
            "'task2': {}}");
  EXPECT_TRUE(records->records.empty());
  EXPECT_EQ(repr(reports::results_by_task(TestSuite(), log)), "{}");
}

// The second script under "task1" replaces all of the first one's results and logs one warning.
TEST_F(ResultsByTask, LaterTaskIdReplaces) {
  auto again = std::make_shared<TestScript>();
  j.batchrun->add_testscript(again, "task1");
  auto tc = again->add_testcase(Mapping{{"tcid", "t9"}});
  testutil::set_result(*tc, "blocked");
  EXPECT_EQ(repr(reports::results_by_task(*j.suite, log)), "{'task1': {'t9': 'blocked'}, 'task2': {}}");
  ASSERT_EQ(records->records.size(), 1u);
  EXPECT_EQ(records->records[0].level, LogLevel::Warning);
  EXPECT_EQ(records->records[0].message,
            "get_results: test scripts share the task id 'task1'; the results of the later one replace "
            "those of the earlier one");
}

class FileContains : public ::testing::Test {
 protected:
  std::string write(const std::string& text) { return dir.write("report.log", text); }
  testutil::TempDir dir;
};

TEST_F(FileContains, ExactPiecesOfTheText) {
  std::string path = write("line one\nServer READY\n");
  EXPECT_TRUE(reports::file_contains(path, "one\nServer"));
  EXPECT_TRUE(reports::file_contains(path, ""));
  EXPECT_FALSE(reports::file_contains(path, "server ready"));
  // This write empties the same report.log that path names, so the check after it runs on an empty
  // file.
  EXPECT_TRUE(reports::file_contains(write(""), ""));
  EXPECT_FALSE(reports::file_contains(path, "line two"));
}

// The file is searched a block at a time: a needle is found wherever it lies
// across block boundaries, also when it is longer than a block, and a needle
// made of pieces that are there but not together is not.
TEST_F(FileContains, NeedlesAcrossBlockBoundaries) {
  // The text is 60 bytes and ends in the two-byte é, so small blocks split that character. Needles
  // of 30 bytes, and the whole text, are longer than most of the block sizes tried.
  const std::string text = "the quick brown fox jumps over the lazy dog 0123456789 caf\xC3\xA9";
  const std::string path = write(text);
  for (std::size_t block : {1, 2, 3, 5, 8, 64}) {
    SCOPED_TRACE(block);
    for (std::size_t len : {1, 4, 9, 30})
      for (std::size_t start = 0; start + len <= text.size(); ++start)
        ASSERT_TRUE(reports::file_contains(path, text.substr(start, len), block)) << start << " " << len;
    EXPECT_TRUE(reports::file_contains(path, text, block));
    EXPECT_TRUE(reports::file_contains(path, "", block));
    // Each needle is absent but made of pieces that are present. The first has a doubled space.
    // "9the" joins the two ends. The third is the text plus one byte, and the last changes only
    // the final word.
    for (const char* absent : {"quick  brown", "9the", "dog 0123456789 caf\xC3\xA9!", "the quick brown fox jumps over the lazy cat"})
      EXPECT_FALSE(reports::file_contains(path, absent, block)) << absent;
  }
}

// A missing file or a directory throws even for the empty needle. A needle that is no string,
// whether an empty Value or the integer 1, raises ValueKindError.
TEST_F(FileContains, AMissingFileOrAMessageThatIsNoTextRaises) {
  std::string path = write("x");
  EXPECT_THROW(reports::file_contains(dir.file("gone.log"), "x"), std::runtime_error);
  EXPECT_THROW(reports::file_contains(dir.file("gone.log"), ""), std::runtime_error);
  EXPECT_THROW(reports::file_contains(dir.path(), "x"), std::runtime_error);
  EXPECT_THROW(reports::file_contains(path, Value()), ValueKindError);
  EXPECT_THROW(reports::file_contains(path, 1), ValueKindError);
}

}  // namespace
}  // namespace relvo
