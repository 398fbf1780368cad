// Batch run: written forms, order traps, test-script bookkeeping and the
// checked stop values.
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "exceptions/aux_faults.hpp"
#include "support/element_testing.hpp"
#include "testscript/testscript.hpp"
#include "testsuite/batchrun.hpp"
#include "testsuite/testsuite.hpp"

namespace relvo {
namespace {

using testutil::xml_of;

// A test script as the batch run sees it: an element with a task id setter.
class FakeScript : public DocNode {
 public:
  // Sets only the tag and the name, so in the batch-run XML each fake script shows just its name
  // and any task id.
  explicit FakeScript(std::string name) {
    set_tag("testscript");
    set_field("name", std::move(name));
  }
  // Counts every call and stores only taskid, so the tests can see whether the batch run passed a
  // task id and how often.
  void set_args(const Mapping& args) override {
    ++set_args_calls;
    if (const Value* v = args.find("taskid")) set_field("taskid", *v);
  }
  int set_args_calls = 0;
};

using BatchRunTest = testutil::FixedClockAtNoon<750000>;

// Before start, starttime and stoptime show the same fixed reading, and the fraction of a second
// on the clock is not written.
TEST_F(BatchRunTest, FreshBatchRunChildrenOrder) {
  BatchRun br;
  EXPECT_EQ(xml_of(br),
            "<?xml version=\"1.0\" ?>\n"
            "<batchrun>\n"
            "  <starttime>2026-12-14T12:00:00</starttime>\n"
            "  <runinfo/>\n"
            "  <result mode=\"auto\"/>\n"
            "  <stoptime>2026-12-14T12:00:00</stoptime>\n"
            "  <runtime>0:00:00</runtime>\n"
            "</batchrun>\n");
  // With no test scripts, the last one counts as closed.
  EXPECT_TRUE(br.is_last_testscript_closed());
  EXPECT_FALSE(br.isstarted());
  EXPECT_EQ(br.text_form(), "BatchRun");
}

// Test scripts are written between runinfo and result, in the order they were added.
TEST_F(BatchRunTest, FilledBatchRunOrder) {
  auto br = std::make_shared<BatchRun>();
  br->start();
  br->add_testscript(std::make_shared<FakeScript>("one"));
  br->add_testscript(std::make_shared<FakeScript>("two"), "T7");
  br->result()->set_args({{"value", "passed"}});
  // Moving the clock on by 65 seconds gives a runtime of 0:01:05.
  clock_->advance(std::chrono::seconds(65));
  br->stop();
  EXPECT_EQ(xml_of(*br),
            "<?xml version=\"1.0\" ?>\n"
            "<batchrun>\n"
            "  <starttime>2026-12-14T12:00:00</starttime>\n"
            "  <runinfo/>\n"
            "  <testscript>\n"
            "    <name>one</name>\n"
            "  </testscript>\n"
            "  <testscript>\n"
            "    <name>two</name>\n"
            "    <taskid>T7</taskid>\n"
            "  </testscript>\n"
            "  <result mode=\"auto\">passed</result>\n"
            "  <stoptime>2026-12-14T12:01:05</stoptime>\n"
            "  <runtime>0:01:05</runtime>\n"
            "</batchrun>\n");
}

TEST_F(BatchRunTest, TaskIdReachesTheScriptOnlyWhenNotEmpty) {
  BatchRun br;
  auto a = std::make_shared<FakeScript>("a");
  auto b = std::make_shared<FakeScript>("b");
  // Both a missing task id and an empty one skip the script's setter, so a, and b in its first
  // listing, see no call.
  br.add_testscript(a);
  br.add_testscript(b, "");
  br.add_testscript(b, "T1");  // the same script twice is listed twice
  EXPECT_EQ(a->set_args_calls, 0);
  // Only the non-empty T1 reached b's setter.
  EXPECT_EQ(b->set_args_calls, 1);
  EXPECT_EQ(b->get("taskid"), Value("T1"));
  ASSERT_EQ(br.testscripts().size(), 3u);
  EXPECT_EQ(br.testscripts()[1].as_element(), br.testscripts()[2].as_element());
  // A null script throws invalid_argument and adds nothing.
  EXPECT_THROW(br.add_testscript(nullptr), std::invalid_argument);
  EXPECT_EQ(br.testscripts().size(), 3u);
}

TEST_F(BatchRunTest, LastTestScriptDecidesWhetherClosed) {
  BatchRun br;
  auto first = std::make_shared<FakeScript>("first");
  auto last = std::make_shared<FakeScript>("last");
  br.add_testscript(first);
  br.add_testscript(last);
  EXPECT_FALSE(br.is_last_testscript_closed());
  last->stop();
  EXPECT_TRUE(br.is_last_testscript_closed());  // the open first one is not consulted
}

TEST_F(BatchRunTest, StopWeightIsARealQuotient) {
  BatchRun br;
  for (int i = 0; i < 3; ++i) br.add_testscript(std::make_shared<FakeScript>("s"));
  struct Case {
    Mapping named;
    std::optional<double> weight;
  };
  // The weight is the number of scripts divided by num_tasks as a real number: 3 / 4 = 0.75 and 3
  // / 1.5 = 2.0; a zero, negative or absent num_tasks gives no weight.
  const Case cases[] = {
      {{{"num_tasks", 4}}, 0.75},
      {{{"num_tasks", 1.5}}, 2.0},
      {{{"num_tasks", 0}}, std::nullopt},
      {{{"num_tasks", -2}}, std::nullopt},
      {{{"pid", "1"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(br.stop_weight(c.named), c.weight) << str(Value(c.named));
}

TEST_F(BatchRunTest, StopRefusesATextNumberOfTasks) {
  BatchRun br;
  br.add_testscript(std::make_shared<FakeScript>("s"));
  // A text number, a null and a list are all refused, both by the static check and by stop_weight.
  for (const Value& bad : {Value("4"), Value(), Value(List{})}) {
    Mapping named{{"num_tasks", bad}};
    EXPECT_THROW(BatchRun::check_stop_args(named), TypeMismatchError) << repr(bad);
    EXPECT_THROW(br.stop_weight(named), TypeMismatchError) << repr(bad);
  }
  // Arguments without num_tasks pass the check.
  EXPECT_NO_THROW(BatchRun::check_stop_args({{"clienthost", "h"}, {"pid", "1"}}));
}

TEST_F(BatchRunTest, RealScriptsGiveARealWeight) {
  auto suite = std::make_shared<TestSuite>();
  // A new suite already holds a batch run, and that batch run has not been started.
  auto br = suite->batchrun();
  ASSERT_TRUE(br);
  EXPECT_FALSE(br->isstarted());
  for (const char* task : {"T1", "", "T3"}) {
    auto script = std::make_shared<TestScript>("/tmp/s.log");
    // Each script's parent is set only after it is added; with T3 the last script's init info ends
    // up holding that task id.
    br->add_testscript(script, task);
    script->set_parent(br);
  }
  auto last = br->testscripts().back().element_as<TestScript>();
  EXPECT_EQ(last->initinfo()->taskid(), Value("T3"));
  EXPECT_FALSE(br->is_last_testscript_closed());
  last->stop();
  EXPECT_TRUE(br->is_last_testscript_closed());

  // Three scripts over four tasks gives 0.75, and the extra pid and clienthost do not change it.
  auto weight = br->stop_weight({{"num_tasks", 4}, {"pid", "1"}, {"clienthost", "h"}});
  ASSERT_TRUE(weight);
  suite->summary()->set_weight(*weight);
  // The summary keeps the weight as a real value, not an integer.
  EXPECT_TRUE(suite->summary()->get("weight").is_real());
  EXPECT_DOUBLE_EQ(suite->summary()->weight(), 0.75);
}

}  // namespace
}  // namespace relvo
