// Result summaries: counters, their mapping form, the success rate and weight.
#include <gtest/gtest.h>

#include <limits>

#include "results/summary.hpp"
#include "support/element_testing.hpp"

namespace relvo {
namespace {

TEST(SummaryContainerTest, CountsByNameAndConvertsToAMapping) {
  Summary s;
  // add answers true for a known counter name and bumps it; an unknown name such as "pass" is
  // refused with false and counts nothing.
  EXPECT_TRUE(s.add("passed"));
  EXPECT_TRUE(s.add("passed"));
  EXPECT_TRUE(s.add("failed"));
  EXPECT_FALSE(s.add("pass"));
  EXPECT_EQ(s.get_count("passed"), 2);
  EXPECT_EQ(s.read("failed"), Value(1));
  const Mapping m = s.to_mapping();
  // The mapping lists the nine counters in a fixed order, not the order they were added, with
  // success_rate appended last.
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"passed", "passx", "failed", "errored", "aborted",
                                                "blocked", "skipped", "unknown", "never_ran",
                                                "success_rate"}));
  EXPECT_EQ(m.get("passed"), Value(2));
  // Two passed out of three counted gives 2/3 of 100, about 66.67.
  EXPECT_DOUBLE_EQ(m.get("success_rate").as_real(), 200.0 / 3.0);
}

TEST(SummaryContainerTest, SuccessRateInPercent) {
  Summary s;
  // With nothing counted the rate is 0 rather than a division by zero.
  EXPECT_EQ(s.success_rate(), 0.0);
  // pid and clienthost are taken and ignored. The expected 87.5 is (6 + 1) / 8, so passx counts
  // with passed as a success.
  s.set_args({{"passed", 6}, {"passx", 1}, {"failed", 1}, {"pid", "1"}, {"clienthost", "h"}});
  EXPECT_DOUBLE_EQ(s.success_rate(), 87.5);
  // A none counter is stored as 0.
  s.set_args({{"skipped", Value()}});
  EXPECT_EQ(s.get_count("skipped"), 0);
}

TEST(SummaryContainerTest, HugeCountersDoNotOverflow) {
  const std::int64_t most = std::numeric_limits<std::int64_t>::max();
  Summary s;
  // Two counters at the int64 maximum still give 50, so their sum never wraps to a negative total.
  s.set_args({{"passed", most}, {"failed", most}});
  EXPECT_DOUBLE_EQ(s.success_rate(), 50.0);
  // Adding to a counter already at the maximum still returns true, but the count stays at the
  // maximum; ResultCounter below holds its count the same way.
  EXPECT_TRUE(s.add("passed"));
  EXPECT_EQ(s.get_count("passed"), most);
  ResultCounter c;
  c.set("failed", most);
  c.add("failed");
  EXPECT_EQ(c.get("failed"), most);
}

TEST(SummaryContainerTest, WeightIsARealNumber) {
  Summary s;
  // A fresh summary weighs 1.0. An integer weight is stored as a real and printed with its decimal
  // point.
  EXPECT_EQ(s.weight(), 1.0);
  s.set_weight(3.0 / 4.0);
  EXPECT_EQ(s.read("weight"), Value(0.75));
  s.set_args({{"weight", 2}});
  EXPECT_EQ(s.get("weight").kind(), Kind::Real);
  EXPECT_NE(testutil::xml_without_decl(s).find("<weight>2.0</weight>"), std::string::npos);
}

TEST(SummaryContainerTest, NonFiniteWeightRefusedWithItsCall) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    Summary s;
    // The weight is checked before anything is applied, so the passed count given earlier in the
    // same call stays 0 and the weight stays 1.0.
    EXPECT_THROW(s.set_args({{"passed", 3}, {"weight", bad}}), TypeMismatchError) << bad;
    EXPECT_EQ(s.get_count("passed"), 0);
    EXPECT_EQ(s.weight(), 1.0);
  }
}

TEST(SummaryContainerTest, ResultsOnlyListsTheNineCounters) {
  Summary s;
  s.set_count("errored", 4);
  pugi::xml_document doc;
  auto root = doc.append_child("jobSummary");
  // Only the nine counters are written, in mapping order; success_rate and weight are left out.
  s.generate_resultsonly_dom(root);
  EXPECT_EQ(print_xml(doc),
            "<?xml version=\"1.0\" ?>\n<jobSummary>\n  <passed>0</passed>\n  <passx>0</passx>\n"
            "  <failed>0</failed>\n  <errored>4</errored>\n  <aborted>0</aborted>\n"
            "  <blocked>0</blocked>\n  <skipped>0</skipped>\n  <unknown>0</unknown>\n"
            "  <never_ran>0</never_ran>\n</jobSummary>\n");
}

TEST(SummaryContainerTest, AFreshCounterHasTheSameMappingForm) {
  ResultCounter c;
  // A bare ResultCounter maps to the same keys and values as a fresh Summary, success_rate
  // included.
  EXPECT_EQ(c.to_mapping(), Summary().to_mapping());
  c.add("blocked");
  EXPECT_EQ(c.get("blocked"), 1);
  // Summary::add answers false for an unknown name, but get throws std::out_of_range for one.
  EXPECT_THROW(c.get("pass"), std::out_of_range);
}

}  // namespace
}  // namespace relvo
