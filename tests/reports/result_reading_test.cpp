// A result value that is not text (a client may leave a nil there) reads as
// no result in every reader of the tree, while the element keeps what was
// stored and the details report writes it as before.
#include <gtest/gtest.h>

#include <functional>

#include "core/logging.hpp"
#include "reports/digests.hpp"
#include "reports/job_fixture.hpp"
#include "reports/junit.hpp"
#include "reports/report_text.hpp"
#include "reports/result_queries.hpp"
#include "reports/test_summaries.hpp"
#include "reports/vrek_export.hpp"
#include "reports/xunit.hpp"
#include "support/element_testing.hpp"

namespace relvo {
namespace {

using testutil::FixedTime;

struct Reader {
  const char* name;
  std::function<std::string(const testutil::Job&)> answer;
};

Logger& test_log() { return Logger::get("oxbench.relvo.result_reading_test"); }

const Reader kReaders[] = {
    {"script digest", [](const auto& j) { return repr(reports::script_digest(*j.batchrun)); }},
    {"diagnostics digest", [](const auto& j) { return repr(reports::diagnostics_digest(*j.suite)); }},
    {"tracking-service records",
     [](const auto& j) { return repr(reports::vrek_results(*j.suite, "h").to_value()); }},
    {"results by task", [](const auto& j) { return repr(reports::results_by_task(*j.suite, test_log())); }},
    {"testcase result", [](const auto& j) { return repr(reports::testcase_result(j.logout, "logout")); }},
    {"subtest result", [](const auto& j) { return repr(reports::subtest_result(j.logout, "lockout")); }},
    {"test summaries", [](const auto& j) { return repr(Value(summary_test(*j.suite))); }},
    {"rerun records", [](const auto& j) { return repr(Value(rerun_info(*j.suite))); }},
    {"JUnit export", [](const auto& j) { return junit_xml(xunit_suites(*j.suite, {}, test_log())); }},
};

TEST_F(FixedTime, EveryReaderTakesAResultThatIsNoTextAsNoResult) {
  // The fixture leaves these results unset (""): their answers are the ones expected.
  const auto unset_results = [](const testutil::Job& j) {
    return std::vector<DocNodePtr>{j.logout, j.lockout, j.cleanup,
                                   j.connect->strides().front().as_element()};
  };
  const testutil::Job plain = testutil::make_job();
  for (const Value& stored : {Value(), Value(5), Value(Mapping{{"a", 1}}), Value(List{Value("x")})}) {
    SCOPED_TRACE(repr(stored));
    testutil::Job j = testutil::make_job();
    for (const DocNodePtr& e : unset_results(j)) e->child_as<Result>("result")->set_field("value", stored);
    for (const Reader& r : kReaders) {
      std::string got;
      ASSERT_NO_THROW(got = r.answer(j)) << r.name;
      EXPECT_EQ(got, r.answer(plain)) << r.name;
    }
    // The element keeps the value, and the details report writes it as it always has.
    EXPECT_EQ(j.logout->result()->value(), stored);
    ReportText details;
    details.element(*j.logout, 0);
    EXPECT_NE(details.take().find("<result mode=\"auto\">" + str(stored) + "</result>"), std::string::npos);
  }
}

}  // namespace
}  // namespace relvo
