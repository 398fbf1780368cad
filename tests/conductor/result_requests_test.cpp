// set_result and the summary queries of a Conductor, in process.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "exceptions/aux_faults.hpp"
#include "handlers.hpp"
#include "results_fixture.hpp"
#include "testscript/result.hpp"
#include "testscript/stanza.hpp"
#include "testsuite/clean.hpp"
#include "toplevel/named_args.hpp"

namespace relvo {
namespace {

using testing::ResultRequests;
using testing::who;

// What one set_result call does with a counted word, beyond storing it.
enum Counted {
  kNot,      // no counter changes, no warning
  kCounted,  // one more in the test script's and in the suite's summary
  kWarned,   // no counter changes; a warning says the result is not counted
};

// Results "PASSED", "PASSED" again and "pass" in every kind of context, under
// the four settings of the report option count_common_result_summary and of
// unit-test mode: what is stored, and where it counts.
TEST_F(ResultRequests, CountingMatrix) {
  struct Row {
    const char* context;
    bool stored;
    // Under common off, unit-test off | common on, unit-test off | common off, unit-test on | both on.
    Counted counted[4];
    std::function<const char*()> open;  // opens the context, returns the client it is current for
  };
  auto in_script = [&](auto... opens) {
    return [=] {
      (opens(), ...);
      return "2";
    };
  };
  auto testcase = [&] { open_testcase(); };
  auto subtest = [&] { open_subtest(); };
  auto section = [&](const char* id) { return [=, this] { open_section("2", id); }; };
  auto pushed = [&](auto make) { return [=, this] { push("2", make()); }; };
  auto in_suite = [&](bool clean) {
    return [=, this] {
      reg("3", "1");
      push("3", suite());
      if (clean) push("3", std::make_shared<Clean>());
      return "3";
    };
  };
  // clang-format off
  const Row rows[] = {
      {"testcase",               true,  {kCounted, kCounted, kCounted, kCounted}, in_script(testcase)},
      {"subtest",                true,  {kCounted, kCounted, kCounted, kCounted}, in_script(testcase, subtest)},
      {"test script",            true,  {kCounted, kCounted, kCounted, kCounted}, in_script()},
      {"common setup",           true,  {kNot, kCounted, kNot, kCounted},         in_script(section("commonSetup"))},
      {"common verify",          true,  {kNot, kCounted, kNot, kCounted},         in_script(section("commonVerify"))},
      {"common cleanup",         true,  {kNot, kCounted, kNot, kCounted},         in_script(section("commonCleanup"))},
      {"common modify",          true,  {kNot, kNot, kNot, kNot},                 in_script(section("commonModify"))},
      {"section in testcase",    true,  {kNot, kNot, kCounted, kCounted},         in_script(testcase, section("sec1"))},
      {"section in subtest",     true,  {kNot, kNot, kWarned, kWarned},           in_script(testcase, subtest, section("sec1"))},
      {"section in test script", true,  {kNot, kNot, kWarned, kWarned},
       in_script(pushed([] { return std::make_shared<Stanza>("section"); }))},
      {"setup section",          true,  {kNot, kNot, kNot, kNot},                 in_script(testcase, section("setup"))},
      {"cleanup section",        true,  {kNot, kNot, kNot, kNot},                 in_script(testcase, section("cleanup"))},
      {"clause",                 true,  {kNot, kNot, kNot, kNot},
       in_script(section("commonSetup"), pushed([this] { return section_of("2")->add_clause({{"name", "cl1"}}); }))},
      {"step",                   true,  {kNot, kNot, kNot, kNot},                 in_script(testcase, section("sec1"), [&] { open_step(); })},
      {"batch run",              true,  {kNot, kNot, kNot, kNot},                 [] { return "1"; }},
      {"test suite",             false, {kNot, kNot, kNot, kNot},                 in_suite(false)},
      {"clean",                  false, {kNot, kNot, kNot, kNot},                 in_suite(true)},
      {"handler section",        false, {kNot, kNot, kNot, kNot},
       in_script(pushed([] { return std::make_shared<InfraHandlerSection>(Value("pretestHandler")); }))},
      {"lxhandler in section",   false, {kNot, kNot, kNot, kNot},
       in_script(testcase, section("sec1"), pushed([] { return std::make_shared<LXHandler>(); }))},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.context);
    c_.reset();
    records_->records.clear();
    c_ = std::make_unique<Conductor>(logsdir_, "relvo.log");
    open_script();
    const char* pid = row.open();
    DocNodePtr ctx = cur(pid);
    ASSERT_NE(ctx, nullptr);
    auto result = ctx->child_as<Result>("result");
    ASSERT_EQ(result != nullptr, row.stored);
    for (int setting = 0; setting < 4; ++setting) {
      SCOPED_TRACE("count_common_result_summary " + std::to_string(setting % 2) + ", unit-test mode " +
                   std::to_string(setting / 2));
      suite()->initinfo()->params()->report()->set_args({{"count_common_result_summary", setting % 2 == 1}});
      req("set_sectiontype", who(pid, {{"unittest", setting / 2 == 1}}));
      auto set = [&](const char* word) {
        EXPECT_TRUE(
            req("set_result", who(pid, {{"result", Mapping{{"value", word}}}})).is_none());
      };
      const auto all_counts = [&] { return suite()->summary()->to_mapping(); };
      const auto before = counts("passed");
      const std::size_t warned = warnings().size();

      // Every call counts again; a word that is none of the nine is stored and counted nowhere.
      set("PASSED");
      if (result) {
        EXPECT_EQ(str(result->value()), "passed");
      }
      set("PASSED");
      const Mapping counted = all_counts();
      set("pass");
      if (result) {
        EXPECT_EQ(str(result->value()), "pass");
      }
      EXPECT_EQ(all_counts(), counted);

      const auto after = counts("passed");
      const std::int64_t more = row.counted[setting] == kCounted ? 2 : 0;
      EXPECT_EQ(after.first - before.first, more);
      EXPECT_EQ(after.second - before.second, more);
      EXPECT_EQ(warnings().size() - warned, row.counted[setting] == kWarned ? 3u : 0u);
      if (row.counted[setting] == kWarned && !warnings().empty()) {
        EXPECT_EQ(warnings().back(),
                  "The result of " + ctx->text_form() +
                      " is stored but not counted: no test script of the test suite holds it.");
      }
    }
  }
}

TEST_F(ResultRequests, WordsLoweredLastWinsCounted) {
  open_script();
  open_testcase();
  auto result = cur("2")->child_as<Result>("result");
  auto set = [&](Mapping result_values) {
    return req("set_result", who("2", {{"result", Value(std::move(result_values))}}));
  };
  // Not one of the nine words: stored as given, counted nowhere.
  set({{"value", "pass"}});
  EXPECT_EQ(str(result->value()), "pass");
  EXPECT_EQ(suite()->summary()->to_mapping(), ResultCounter().to_mapping());

  set({{"value", "Failed"}, {"mode", "override"}});
  set({{"value", "passed"}});
  EXPECT_EQ(str(result->value()), "passed");
  EXPECT_EQ(str(result->mode()), "override");  // a call without a mode keeps it
  EXPECT_EQ(counts("failed"), std::make_pair(std::int64_t{1}, std::int64_t{1}));
  EXPECT_EQ(counts("passed"), std::make_pair(std::int64_t{1}, std::int64_t{1}));
  set({{"value", "passed"}});
  EXPECT_EQ(counts("passed"), std::make_pair(std::int64_t{2}, std::int64_t{2}));

  // A value that is no text: refused by the result element, nothing stored or counted.
  EXPECT_THROW(set({{"value", 3}}), TypeMismatchError);
  EXPECT_THROW(req("set_result", who("2")), NamedArgsError);
  EXPECT_EQ(str(result->value()), "passed");
  EXPECT_EQ(counts("passed"), std::make_pair(std::int64_t{2}, std::int64_t{2}));
}

TEST_F(ResultRequests, CallerContextInheritedOrMissing) {
  open_script();
  open_testcase();
  // Client "3" has an empty stack under client "2": the result is the testcase's.
  reg("3", "2");
  req("set_result", who("3", {{"result", Mapping{{"value", "errored"}}}}));
  EXPECT_EQ(counts("errored"), std::make_pair(std::int64_t{1}, std::int64_t{1}));

  // A registered client with no current context anywhere: the request fails.
  req("stop_testcase", who("2"));
  req("stop_testscript", who("2"));
  req("stop_batchrun", who("1"));
  req("stop_testsuite", who("1"));
  EXPECT_THROW(req("set_result", who("2", {{"result", Mapping{{"value", "passed"}}}})),
               NoCurrentContextError);
  EXPECT_THROW(req("set_result", who("7", {{"result", Mapping{{"value", "passed"}}}})), UnknownClientError);
  EXPECT_EQ(counts("passed"), std::make_pair(std::int64_t{0}, std::int64_t{0}));
}

TEST_F(ResultRequests, SummaryQueriesByContext) {
  // No current context, then a context without a summary: fresh counters, no detail.
  const Mapping fresh = ResultCounter().to_mapping();
  reg("1");
  EXPECT_EQ(req("get_summary", who("1")).as_mapping(), fresh);
  EXPECT_TRUE(req("get_summary_detail", who("1")).is_none());
  open_script();
  open_testcase();
  open_section();
  EXPECT_EQ(req("get_summary", who("2")).as_mapping(), fresh);
  EXPECT_TRUE(req("get_summary_detail", who("2")).is_none());
  req("stop_stanza", who("2"));
  req("stop_testcase", who("2", {{"result", Mapping{{"value", "passed"}}}}));
  open_testcase("2", "tc2");
  req("stop_testcase", who("2", {{"result", Mapping{{"value", "passed"}}}}));
  open_testcase("2", "tc3");
  req("stop_testcase", who("2", {{"result", Mapping{{"value", "failed"}}}}));

  // In the test script, and in the suite from the launcher's batch run...
  const Mapping in_script = req("get_summary", who("2")).as_mapping();
  EXPECT_EQ(in_script.at("passed").as_int(), 2);
  EXPECT_EQ(in_script.at("failed").as_int(), 1);
  EXPECT_EQ(in_script, script()->summary()->to_mapping());
  req("stop_testscript", who("2"));
  req("stop_batchrun", who("1", {{"num_tasks", 2}}));
  // ...where the weight is the number of scripts per task.
  Mapping detail = req("get_summary_detail", who("1")).as_mapping();
  EXPECT_EQ(detail.at("weight").as_real(), 0.5);
  detail.erase("weight");
  EXPECT_EQ(detail, req("get_summary", who("1")).as_mapping());
  EXPECT_EQ(detail.at("passed").as_int(), 2);
  EXPECT_EQ(detail.at("failed").as_int(), 1);

  // Answers are copies: changing one changes no summary.
  req("get_summary", who("1")).as_mapping().set("passed", 100);
  EXPECT_EQ(suite()->summary()->get_count("passed"), 2);
  EXPECT_THROW(req("get_summary", {{"clienthost", testing::kHost}}), MissingArgError);
  EXPECT_THROW(req("get_summary_detail", who("8")), UnknownClientError);
}

TEST_F(ResultRequests, TestSummaryQueriesTakeOneValue) {
  // Before any test suite was started, for a caller that is not registered.
  EXPECT_EQ(repr(req("get_summary_test", {{"anything", 1}})), "{'order': []}");
  EXPECT_EQ(repr(c_->call("get_rerun_info", {Value()})), "{'order': []}");
  EXPECT_THROW(c_->call("get_rerun_info", {}), RequestArgumentError);
  open_script();
  open_testcase();
  EXPECT_EQ(repr(req("get_rerun_info", {})),
            "{'order': ['task1'], 'task1': {'commonSetup': {}, 'testcases': [{'name': 'tc1', 'result': ''}], "
            "'commonCleanup': {}, 'testscript': ''}}");
}

}  // namespace
}  // namespace relvo
