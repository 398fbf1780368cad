// The run-option switches and the limits, on the suite's init info.
#include "reports/run_options.hpp"

#include <gtest/gtest.h>

#include "exceptions/aux_faults.hpp"
#include "support/element_testing.hpp"

namespace relvo {
namespace {

using testutil::FixedTime;

// The container a switch writes into.
DocNodePtr option_container(const TestSuite& suite, const reports::RunOptionSwitch& s) {
  // Walks down from the suite's init info through each non-empty name in the switch's path. For
  // enable_sort, whose path spells params.report, the answer is the report element that holds the
  // sort field.
  DocNodePtr node = suite.initinfo();
  for (std::string_view name : s.path)
    if (!name.empty()) node = node->child_as<DocNode>(name);
  return node;
}

// Checks the switch table against the expected triples of request, dotted path and value, in table
// order. It then applies each switch to a fresh suite after storing the opposite value, so a
// switch that wrote nothing would leave the opposite value and fail.
TEST_F(FixedTime, EachSwitchStoresItsValueInItsOwnField) {
  const std::vector<std::tuple<std::string, std::string, bool>> expected = {
      {"enable_rerun", "params.rerun", true},
      {"disable_rerun", "params.rerun", false},
      {"enable_uniquetid", "params.uniquetid", true},
      {"disable_uniquetid", "params.uniquetid", false},
      {"enable_sort", "params.report.sort", true},
      {"disable_sort", "params.report.sort", false},
      {"enable_outofrange", "params.report.outofrange", true},
      {"disable_outofrange", "params.report.outofrange", false},
      {"enable_uniquesuites", "params.report.uniquesuites", true},
      {"disable_uniquesuites", "params.report.uniquesuites", false},
      {"enable_alignment", "params.report.qmon.alignment", true},
      {"disable_alignment", "params.report.qmon.alignment", false},
      {"enable_traceback", "params.report.qmon.traceback", true},
      {"disable_traceback", "params.report.qmon.traceback", false},
      {"disable_count_common_result_summary", "params.report.count_common_result_summary", false},
  };
  const auto& switches = reports::run_option_switches();
  // The sizes must match first, because the loop indexes expected by each switch's position and a
  // table that differs in length would read past its end.
  ASSERT_EQ(switches.size(), expected.size());
  for (std::size_t i = 0; i < switches.size(); ++i) {
    const auto& s = switches[i];
    std::string path;
    // Builds the dotted path the same way option_container walks it, skipping empty names; for
    // enable_alignment this gives params.report.qmon.alignment.
    for (std::string_view name : s.path)
      if (!name.empty()) path += std::string(name) + ".";
    path += s.field;
    EXPECT_EQ(std::tuple(std::string(s.request), path, s.value), expected[i]);

    // On a fresh suite, with the opposite value stored first.
    TestSuite suite;
    DocNodePtr container = option_container(suite, s);
    // The field must already exist on a freshly made suite, before any switch has run.
    ASSERT_TRUE(container->has_field(s.field)) << s.request;
    // Storing the negation first means the check below can pass only if apply_switch wrote its own
    // value.
    container->set_field(s.field, !s.value);
    reports::apply_switch(suite, s);
    EXPECT_EQ(container->get(s.field), Value(s.value)) << s.request;
  }
}

// Whichever order two opposite switches come in, the value left is the second one's.
TEST_F(FixedTime, TheLastSwitchWins) {
  const auto& switches = reports::run_option_switches();
  auto find = [&](std::string_view name) {
    for (const auto& s : switches)
      if (s.request == name) return s;
    throw std::logic_error("no switch " + std::string(name));
  };
  TestSuite suite;
  // The report element is fetched once, before any switch, so the reads below pass only if
  // apply_switch writes into this same element.
  auto report = suite.initinfo()->params()->report();
  reports::apply_switch(suite, find("enable_sort"));
  reports::apply_switch(suite, find("disable_sort"));
  EXPECT_EQ(report->get("sort"), Value(false));
  reports::apply_switch(suite, find("disable_sort"));
  reports::apply_switch(suite, find("enable_sort"));
  EXPECT_EQ(report->get("sort"), Value(true));

  // The report options element leaves a switch out until one sets it.
  auto qmon = report->qmon();
  // On a fresh suite alignment reads as none rather than false; enable then disable leaves false,
  // and the untouched traceback stays none.
  EXPECT_TRUE(qmon->get("alignment").is_none());
  reports::apply_switch(suite, find("enable_alignment"));
  reports::apply_switch(suite, find("disable_alignment"));
  EXPECT_EQ(qmon->get("alignment"), Value(false));
  EXPECT_TRUE(qmon->get("traceback").is_none());

  // count_common_result_summary starts true, and the table holds only a disable switch for it.
  EXPECT_TRUE(report->count_common_result_summary());
  reports::apply_switch(suite, find("disable_count_common_result_summary"));
  EXPECT_FALSE(report->count_common_result_summary());
}

TEST_F(FixedTime, SetMaxStoresTheLimitsGiven) {
  TestSuite suite;
  DocNodePtr limits = suite.initinfo()->params()->max();
  // pid and clienthost, which are not limits, do not make the call fail; errors keeps its starting
  // 10 because only jobs is given.
  reports::set_max(suite, Mapping{{"jobs", 4}, {"pid", "1"}, {"clienthost", "h"}});
  EXPECT_EQ(limits->get("errors"), Value(10));
  EXPECT_EQ(limits->get("jobs"), Value(4));
  // A second call replaces both limits.
  reports::set_max(suite, Mapping{{"errors", 3}, {"jobs", 8}});
  EXPECT_EQ(limits->get("errors"), Value(3));
  EXPECT_EQ(limits->get("jobs"), Value(8));
  // None passes the check and is stored.
  reports::set_max(suite, Mapping{{"errors", Value()}});
  EXPECT_TRUE(limits->get("errors").is_none());
  // Only errors is cleared; jobs keeps the 8 from the call before.
  EXPECT_EQ(limits->get("jobs"), Value(8));
}

TEST_F(FixedTime, SetMaxChangesNothingOnABadValue) {
  TestSuite suite;
  DocNodePtr limits = suite.initinfo()->params()->max();
  // The first mapping pairs a good errors with a text jobs, the second does the reverse, and the
  // third gives errors as a float.
  const std::vector<Mapping> bad = {
      Mapping{{"errors", 5}, {"jobs", "4"}},
      Mapping{{"errors", "5"}, {"jobs", 4}},
      Mapping{{"errors", 5.0}},
  };
  for (const Mapping& args : bad) {
    EXPECT_THROW(reports::set_max(suite, args), TypeMismatchError) << repr(args);
    // Even where errors is a good 5, it must stay 10, and jobs must stay -1: no part of a mapping
    // is stored once any value in it is refused.
    EXPECT_EQ(limits->get("errors"), Value(10));
    EXPECT_EQ(limits->get("jobs"), Value(-1));
  }
}

}  // namespace
}  // namespace relvo
