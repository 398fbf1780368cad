// Test summaries and rerun records read back from an element tree.
#include "reports/test_summaries.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/clock.hpp"
#include "reports/job_fixture.hpp"
#include "testscript/clause.hpp"
#include "testscript/probe.hpp"
#include "testscript/stanza.hpp"
#include "testscript/stride.hpp"
#include "testscript/testscript.hpp"
#include "testscript/trial.hpp"
#include "testsuite/batchrun.hpp"
#include "testsuite/testsuite.hpp"

namespace relvo {
namespace {

// The expected forms, keys in the order the answers give them.
Value step(const char* index, const char* name, const char* result, List steps = {}) {
  return Mapping{{"index", index}, {"name", name}, {"result", result}, {"steps", std::move(steps)}};
}
Value section(const char* name, const char* result, List steps = {}) {
  return Mapping{{"name", name}, {"result", result}, {"steps", std::move(steps)}};
}
Value summary(Value uid, Value name, const char* description, const char* path, const char* module,
              const char* result, List sections = {}) {
  return Mapping{
      {"uid", std::move(uid)}, {"name", std::move(name)}, {"description", description},     {"path", path},
      {"module", module},      {"result", result},        {"sections", std::move(sections)}};
}
Value named(const char* name, const char* result) { return Mapping{{"name", name}, {"result", result}}; }

using testutil::set_result;

class TestSummaries : public ::testing::Test {
 protected:
  // At 12:00:00 + `s` seconds.
  void at(int s) { clock_->set(make_datetime(2026, 12, 14, 12, 0, s)); }

  // Adds a new, empty script to the suite's batch run under the given task id; the same id may be
  // added twice.
  std::shared_ptr<TestScript> add_script(const char* taskid) {
    auto script = std::make_shared<TestScript>();
    suite_->batchrun()->add_testscript(script, taskid);
    return script;
  }
  // The section id is set after the caller's extra fields, so it overrides any sectionid given in
  // more.
  static StanzaPtr common(TestScript& script, const char* id, Mapping more = {}) {
    more.set("sectionid", id);
    return script.add_stanza(more);
  }
  // The name defaults to the tcid only when more gives none.
  static TrialPtr testcase(TestScript& script, const char* tcid, Mapping more = {}) {
    more.set("tcid", tcid);
    if (!more.contains("name")) more.set("name", tcid);
    return script.add_testcase(more);
  }
  // Uses the id as name and index too, which is why expected steps such as 1.1 carry the same text
  // three times.
  static StridePtr stride(const StridePtr& parent, const char* id, const char* result) {
    auto s = parent->add_stride({{"id", id}, {"name", id}, {"index", id}});
    set_result(*s, result);
    return s;
  }

  // Two test scripts: the first with a common setup holding clauses (out of
  // start order, one with three levels of steps), an unset common verify,
  // a testcase with sections out of start order and two subtests, a
  // testcase whose name is none, and a common cleanup; the second with a
  // common setup without a path, a common modify and a testcase with a path.
  void build_two_scripts() {
    at(0);
    auto a = add_script("t1");
    auto setup = common(*a, "commonSetup",
                        {{"description", "set up"},
                         {"xref", Mapping{{"file", "/s/a.py"}}},
                         {"extra", Mapping{{"module", "mod_a"}}}});
    // late starts at 12:00:05 and early at 12:00:03 although late is added first; the expected
    // summary lists early first, so sections are ordered by start time.
    at(5);
    auto late = setup->add_clause({{"name", "late"}});
    set_result(*late, "passed");
    at(3);
    auto early = setup->add_clause({{"name", "early"}});
    set_result(*early, "failed");
    // Made directly rather than through stride() because its name, one, differs from its id.
    auto s1 = early->add_stride({{"id", "1"}, {"name", "one"}, {"index", "1"}});
    set_result(*s1, "passed");
    // Gives three levels under early: 1 holds 1.1, which holds 1.1.1, and 1.2 is a second child of
    // 1.
    stride(stride(s1, "1.1", "failed"), "1.1.1", "errored");
    stride(s1, "1.2", "passed");
    set_result(*setup, "passed");

    // With no result and no extra fields, its summary shows empty description, path, module and
    // result.
    common(*a, "commonVerify");

    auto tc1 = testcase(*a, "tc1", {{"description", "first"}, {"path", "/s/tc1.py"}});
    // secB and secA both start at 10 s and secC at 8 s; the expected order secC, secB, secA shows
    // that equal start times keep the order of adding.
    at(10);
    auto secb = tc1->add_stanza({{"sectionid", "secB"}});
    set_result(*secb, "passed");
    auto seca = tc1->add_stanza({{"sectionid", "secA"}});
    set_result(*seca, "failed");
    at(8);
    auto secc = tc1->add_stanza({{"sectionid", "secC"}});
    set_result(*secc, "skipped");
    // Step c1 has index 0, and the expected step reads index 0 with name c1.
    stride(secc->add_stride({{"id", "c1"}, {"name", "c1"}, {"index", "0"}}), "c1.1", "passed");
    // The result is set after its child step exists; the expected summary shows blocked for c1.
    set_result(*secc->strides().front().as_element(), "blocked");
    set_result(*tc1, "passed");
    auto sub1 = tc1->add_subtest({{"subtcid", "s1"}, {"name", "sub one"}});
    set_result(*sub1, "passed");
    // sub2 has no name, so its expected summary name is tc1.subtest.
    auto sub2 = tc1->add_subtest({{"subtcid", "s2"}});
    set_result(*sub2, "failed");

    auto tc2 = testcase(*a, "tc2");
    // A none name shows as testcase both in its summary and in its rerun record.
    tc2->initinfo()->set_field("name", Value());
    // The expected summaries hold no entry for this subtest.
    tc2->add_subtest({{"subtcid", "hidden"}});
    set_result(*tc2, "unknown");

    auto cleanup = common(*a, "commonCleanup");
    set_result(*cleanup, "failed");

    auto b = add_script("t2");
    // This setup has no path and no result, so the rerun record's testscript comes from the modify
    // section instead.
    common(*b, "commonSetup");
    auto modify = common(*b, "commonModify", {{"xref", Mapping{{"file", "/s/modify.py"}}}});
    set_result(*modify, "passed");
    auto tc3 = testcase(*b, "tc3", {{"path", "/s/b.py"}});
    // passx appears as PASSX in the rerun record.
    set_result(*tc3, "passx");
  }

  // scoped_ is declared after clock_, so clock_ already exists when scoped_ is built from it.
  std::shared_ptr<FixedClock> clock_ = std::make_shared<FixedClock>(make_datetime(2026, 12, 14, 12, 0, 0));
  ScopedClock scoped_{clock_};
  // Held by pointer so a test can swap in a fresh suite partway through.
  std::shared_ptr<TestSuite> suite_ = std::make_shared<TestSuite>();
};

// Summaries list each script's sections and testcases in script order with subtests right after
// their testcase; rerun records pull out the common setup and cleanup, rename them common_setup
// and common_cleanup, and give results in upper case.
TEST_F(TestSummaries, BothAnswersOfTwoScriptsWhole) {
  build_two_scripts();
  const Value expected_summaries = Mapping{
      {"order", List{"t1", "t2"}},
      {"t1",
       List{
           summary("commonSetup", "commonSetup", "set up", "/s/a.py", "mod_a", "passed",
                   {section("early", "failed",
                            {step("1", "one", "passed",
                                  {step("1.1", "1.1", "failed", {step("1.1.1", "1.1.1", "errored")}),
                                   step("1.2", "1.2", "passed")})}),
                    section("late", "passed")}),
           summary("commonVerify", "commonVerify", "", "", "", ""),
           summary(
               "tc1", "tc1", "first", "/s/tc1.py", "", "passed",
               {section("secC", "skipped", {step("0", "c1", "blocked", {step("c1.1", "c1.1", "passed")})}),
                section("secB", "passed"), section("secA", "failed")}),
           summary("s1", "tc1.sub one", "", "", "", "passed"),
           // Without a name of its own, a subtest is named by its tag.
           summary("s2", "tc1.subtest", "", "", "", "failed"),
           summary("tc2", "testcase", "", "", "", "unknown"),
           summary("commonCleanup", "commonCleanup", "", "", "", "failed"),
       }},
      {"t2",
       List{
           summary("commonSetup", "commonSetup", "", "", "", ""),
           summary("commonModify", "commonModify", "", "/s/modify.py", "", "passed"),
           summary("tc3", "tc3", "", "/s/b.py", "", "passx"),
       }},
  };
  // Comparing repr strings makes key order count as well as content.
  EXPECT_EQ(repr(Value(summary_test(*suite_))), repr(expected_summaries));

  const Value expected_rerun = Mapping{
      {"order", List{"t1", "t2"}},
      {"t1", Mapping{{"commonSetup", named("common_setup", "PASSED")},
                     {"testcases",
                      List{named("commonVerify", ""), named("tc1", "PASSED"), named("testcase", "UNKNOWN")}},
                     {"commonCleanup", named("common_cleanup", "FAILED")},
                     {"testscript", "/s/a.py"}}},
      // The setup's path is empty: the first non-empty one is the modify section's.
      {"t2", Mapping{{"commonSetup", named("common_setup", "")},
                     {"testcases", List{named("commonModify", "PASSED"), named("tc3", "PASSX")}},
                     {"commonCleanup", Mapping{}},
                     {"testscript", "/s/modify.py"}}},
  };
  EXPECT_EQ(repr(Value(rerun_info(*suite_))), repr(expected_rerun));
}

// An empty suite gives only an empty order, and an empty script gives an empty list and a record
// with empty setup and cleanup and a none testscript.
TEST_F(TestSummaries, NoScriptsAndEmptyScripts) {
  EXPECT_EQ(repr(Value(summary_test(*suite_))), "{'order': []}");
  EXPECT_EQ(repr(Value(rerun_info(*suite_))), "{'order': []}");
  add_script("t1");
  EXPECT_EQ(repr(Value(summary_test(*suite_))), "{'order': ['t1'], 't1': []}");
  EXPECT_EQ(repr(Value(rerun_info(*suite_))),
            "{'order': ['t1'], 't1': {'commonSetup': {}, 'testcases': [], 'commonCleanup': {}, 'testscript': "
            "None}}");
}

// Both scripts are listed in order, but the single t1 entry holds only the second script's
// content, so the testcase old does not appear.
TEST_F(TestSummaries, RepeatedTaskidListedTwice) {
  auto first = add_script("t1");
  set_result(*testcase(*first, "old"), "failed");
  auto second = add_script("t1");
  // Two common setups: the rerun record shows the later one, the summaries both.
  set_result(*common(*second, "commonSetup"), "failed");
  // This later setup's result, PASSED, and its path, /later.py, are the ones the rerun record
  // shows.
  set_result(*common(*second, "commonSetup", {{"xref", Mapping{{"file", "/later.py"}}}}), "passed");
  EXPECT_EQ(repr(Value(summary_test(*suite_))),
            repr(Value(Mapping{
                {"order", List{"t1", "t1"}},
                {"t1", List{summary("commonSetup", "commonSetup", "", "", "", "failed"),
                            summary("commonSetup", "commonSetup", "", "/later.py", "", "passed")}}})));
  EXPECT_EQ(repr(Value(rerun_info(*suite_))),
            repr(Value(Mapping{{"order", List{"t1", "t1"}},
                               {"t1", Mapping{{"commonSetup", named("common_setup", "PASSED")},
                                              {"testcases", List{}},
                                              {"commonCleanup", Mapping{}},
                                              {"testscript", "/later.py"}}}})));
}

TEST_F(TestSummaries, UnreadableTreesFailCleanly) {
  // A taskid that would replace the list of taskids.
  add_script("order");
  // The task id order collides with the order key, and both readers throw rather than overwrite
  // the list of task ids.
  EXPECT_THROW(summary_test(*suite_), SummaryReadError);
  EXPECT_THROW(rerun_info(*suite_), SummaryReadError);

  // A fresh suite, so the colliding task id cannot affect the depth checks.
  suite_ = std::make_shared<TestSuite>();
  auto script = add_script("t1");
  auto tc = testcase(*script, "tc1");
  auto sec = tc->add_stanza({{"sectionid", "deep"}});
  StridePtr s = sec->add_stride({{"id", "0"}, {"name", "0"}, {"index", "0"}});
  // The first step plus kMaxSummaryStepDepth minus one more makes a chain exactly
  // kMaxSummaryStepDepth steps deep.
  for (std::size_t i = 1; i < kMaxSummaryStepDepth; ++i) s = s->add_stride({{"id", "x"}, {"name", "x"}});
  // As deep as the answers hold: read back.
  const Mapping deepest = summary_information(*tc);
  EXPECT_EQ(deepest.at("sections").as_list().size(), 1u);
  // One level more (and far more) fails instead of exhausting the stack.
  for (int i = 0; i < 5000; ++i) s = s->add_stride({{"id", "x"}, {"name", "x"}});
  EXPECT_THROW(summary_information(*tc), SummaryReadError);
  EXPECT_THROW(summary_test(*suite_), SummaryReadError);
}

// The second subtest's sections hold a number; the listing for t1 keeps tc1 and tc1.a, drops b and
// the later subtest c, and still lists tc2.
TEST_F(TestSummaries, BadSubtestEndsItsListingOnly) {
  auto script = add_script("t1");
  auto tc = testcase(*script, "tc1");
  tc->add_subtest({{"subtcid", "a"}, {"name", "a"}});
  auto broken = tc->add_subtest({{"subtcid", "b"}, {"name", "b"}});
  broken->set_field("sections", List{Value(42)});
  tc->add_subtest({{"subtcid", "c"}, {"name", "c"}});
  testcase(*script, "tc2");
  const Mapping answer = summary_test(*suite_);
  const List& listed = answer.at("t1").as_list();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(str(listed[0].as_mapping().at("name")), "tc1");
  EXPECT_EQ(str(listed[1].as_mapping().at("name")), "tc1.a");
  EXPECT_EQ(str(listed[2].as_mapping().at("name")), "tc2");
}

}  // namespace
}  // namespace relvo
