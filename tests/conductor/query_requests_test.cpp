// The report, option, query and tracking-service requests of a Conductor, in
// process (no server): what they add to the report writers is the caller's
// context, the refusals and the argument checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "conductor/conductor.hpp"
#include "conductor/conductor_support.hpp"
#include "core/logging.hpp"
#include "exceptions/aux_faults.hpp"
#include "exceptions/fault_catalog.hpp"
#include "reports/run_options.hpp"
#include "results/summary.hpp"
#include "testscript/testscript.hpp"
#include "testscript/trial.hpp"
#include "testsuite/clean.hpp"
#include "testsuite/testsuite.hpp"
#include "toplevel/named_args.hpp"
#include "toplevel/relvo_apex.hpp"

namespace relvo {
namespace {

using testing::kHost;
using testing::error_of;
using testing::who;

// Adds to RequestsTest a req overload for one bare argument, set_mode, and open_job, which builds
// the four-deep context stack that several tests check with stack_size() 4.
class QueryRequests : public testing::RequestsTest {
 protected:
  // Requests also take a single argument that is not a mapping.
  using RequestsTest::req;
  // The using line above keeps the base req overloads visible, which this one would otherwise
  // hide; here the value goes as the only element of a List, so none, an empty mapping or an
  // element can be sent as is.
  Value req(std::string_view name, Value arg) { return c_->call(name, List{std::move(arg)}); }
  void set_mode(int mode) {
    // Only Strict sends "strict"; any other int sends "lenient".
    c_->call("set_mode", {Mapping{{"mode", mode == Conductor::Mode::Strict ? "strict" : "lenient"}}});
  }

  // Launcher "1" with suite and batch run; script client "2" under it with
  // a test script, testcase tc1 (passed) with subtest st1 (failed) done, and
  // testcase tc2 open.
  void open_job() {
    reg("1");
    req("start_testsuite",
        who("1", {{"name", "job"}, {"submitter", "s"}, {"user", "u"}, {"archivefile", "a"}}));
    req("start_batchrun", who("1"));
    reg("2", "1");
    req("start_testscript", who("2", {{"logfilepath", "/nonexistent"}, {"taskid", "task1"}}));
    req("start_testcase", who("2", {{"tcid", "tc1"}, {"logfilepath", "/nonexistent"}}));
    req("start_subtest", who("2", {{"subtcid", "st1"}, {"logfilepath", "/nonexistent"}}));
    // The subtest is stopped with "Failed" and the testcase with "PASSED"; later queries give both
    // in lower case.
    req("stop_subtest", who("2", {{"result", Mapping{{"value", "Failed"}}}}));
    req("stop_testcase", who("2", {{"result", Mapping{{"value", "PASSED"}}}}));
    req("start_testcase", who("2", {{"tcid", "tc2"}, {"logfilepath", "/nonexistent"}}));
  }
};

TEST_F(QueryRequests, EachDigestAnswersInItsOwnContext) {
  open_job();
  // Batch run open: only the script digest answers.
  const Value script = req("generate_script_report", who("1"));
  ASSERT_TRUE(script.is_mapping());
  // The path to tc1 is batchrun, first entry, testcases, first entry; its logfile keeps only the
  // last part of the path it was started with.
  EXPECT_EQ(repr(script.as_mapping().at("batchrun").as_list()[0].as_mapping().at("testcases").as_list()[0]),
            "{'name': 'tc1', 'result': 'PASSED', 'sections': [], 'logfile': 'nonexistent', 'begin': 0, "
            "'size': -1}");
  EXPECT_EQ(
      error_of([&] { req("generate_diagnostics_report", who("1")); }),
      "In process 1 on testhost: INVALID_OPERATION. Cannot ' generate diagnostics report ' in BatchRun.");
  // Lenient mode turns the same refusal into a none answer, and the stack check shows no context
  // was closed on the way.
  set_mode(Conductor::Mode::Lenient);
  EXPECT_TRUE(req("generate_diagnostics_report", who("1")).is_none());
  EXPECT_EQ(stack_size(), 4);  // nothing was closed

  req("stop_testcase", who("2"));
  req("stop_testscript", who("2"));
  // Once the batch run is stopped the contexts flip: the script digest is none and the diagnostics
  // digest answers, with its keys in the order suite, batchrun.
  req("stop_batchrun", who("1"));
  EXPECT_TRUE(req("generate_script_report", who("1")).is_none());
  const Value diagnostics = req("generate_diagnostics_report", who("1"));
  ASSERT_TRUE(diagnostics.is_mapping());
  EXPECT_EQ(diagnostics.as_mapping().keys(), (std::vector<std::string>{"suite", "batchrun"}));

  // With no context at all the script digest is none, the diagnostics digest refused.
  req("stop_testsuite", who("1"));
  EXPECT_TRUE(req("generate_script_report", who("1")).is_none());
  set_mode(Conductor::Mode::Strict);
  EXPECT_EQ(error_of([&] { req("generate_diagnostics_report", who("1")); }),
            "In process 1 on testhost: INVALID_OPERATION. Cannot ' generate diagnostics report ' in None.");
}

TEST_F(QueryRequests, DigestsCheckTheCallerFirst) {
  open_job();
  // Each bad caller meets its own error: pid as a number instead of a string, clienthost missing,
  // no mapping at all, and a pid that was never registered.
  EXPECT_THROW(req("generate_script_report", Mapping{{"clienthost", kHost}, {"pid", 1}}), TypeMismatchError);
  EXPECT_THROW(req("generate_diagnostics_report", Mapping{{"pid", "1"}}), MissingArgError);
  EXPECT_THROW(req("generate_script_report", Value()), RequestArgumentError);
  EXPECT_THROW(req("generate_script_report", who("77")), UnknownClientError);
}

TEST_F(QueryRequests, SwitchesIgnoreTheirValue) {
  // Every run option switch must be a known request wrapped by LogIt.
  for (const auto& option : reports::run_option_switches()) {
    const auto* entry = Conductor::requests().find(option.request);
    ASSERT_NE(entry, nullptr) << option.request;
    EXPECT_EQ(entry->wrap, Conductor::Wrap::LogIt);
  }
  // Unregistered callers, none, an empty mapping: all the same.
  for (const Value& arg : {Value(), Value(Mapping{}), Value(who("99", {{"x", 1}}))}) {
    // The switch takes effect whatever comes with it, even from a caller that was never
    // registered.
    EXPECT_TRUE(req("enable_rerun", arg).is_none());
    EXPECT_EQ(suite()->initinfo()->params()->get("rerun"), Value(true));
    req("disable_rerun", arg);
    EXPECT_EQ(suite()->initinfo()->params()->get("rerun"), Value(false));
  }
  // Set before start_testsuite, a switch stays on the suite that it replaces.
  req("enable_alignment", Value());
  open_job();
  EXPECT_TRUE(suite()->initinfo()->params()->report()->qmon()->get("alignment").is_none());
}

TEST_F(QueryRequests, SetMaxIsCheckedBeforeAnythingChanges) {
  DocNodePtr limits = suite()->initinfo()->params()->max();
  EXPECT_TRUE(req("set_max", who("99", {{"jobs", 4}})).is_none());
  // The mapping is refused for jobs given as a string, and errors, though listed first, keeps its
  // old value of 10: every value is checked before any is stored.
  EXPECT_THROW(req("set_max", Mapping{{"errors", 5}, {"jobs", "4"}}), TypeMismatchError);
  EXPECT_THROW(req("set_max", Value()), RequestArgumentError);
  EXPECT_EQ(limits->get("errors"), Value(10));
  EXPECT_EQ(limits->get("jobs"), Value(4));
}

TEST_F(QueryRequests, CommonResultsCountUntilOff) {
  open_job();
  req("stop_testcase", who("2"));
  // The current context of client 2, after tc2 is stopped, is its test script.
  auto script = std::dynamic_pointer_cast<TestScript>(c_->_get_current_context(kHost, "2"));
  auto count_passed = [&] { return script->summary()->get_count("passed"); };
  const auto before = count_passed();
  auto set_in_common_section = [&](const char* tag, const char* stop) {
    req("start_stanza", who("2", {{"sectionid", tag}, {"logfilepath", "/nonexistent"}}));
    req("set_result", who("2", {{"result", Mapping{{"value", "passed"}}}}));
    req(stop, who("2"));
  };
  set_in_common_section("commonSetup", "stop_commonsetup");
  // A passed result in a common section counts towards the script's summary until the counting is
  // switched off.
  EXPECT_EQ(count_passed(), before + 1);
  req("disable_count_common_result_summary", Value());
  set_in_common_section("commonCleanup", "stop_commoncleanup");
  EXPECT_EQ(count_passed(), before + 1);
  // The result is stored all the same; testcases count as before.
  EXPECT_EQ(script->common_sections("commonSetup")[0].element_as<Stanza>()->result()->value(),
            Value("passed"));
  req("start_testcase", who("2", {{"tcid", "tc3"}, {"logfilepath", "/nonexistent"}}));
  req("stop_testcase", who("2", {{"result", Mapping{{"value", "passed"}}}}));
  // Testcases still count after the switch: two more passed than before in all, one from
  // commonSetup and one from tc3.
  EXPECT_EQ(count_passed(), before + 2);
}

TEST_F(QueryRequests, ResultQueriesLookInTheCallersTestScript) {
  open_job();
  EXPECT_EQ(req("get_tc_result", who("2", {{"tcid", "tc1"}})), Value("passed"));
  // tc2 is still open and has no result yet, so the answer is an empty string.
  EXPECT_EQ(req("get_tc_result", who("2", {{"tcid", "tc2"}})), Value(""));
  EXPECT_EQ(req("get_subtc_result", who("2", {{"subtcid", "st1"}})), Value("failed"));
  // From the launcher's batch run there is no test script: not found, in both modes, nothing closed.
  for (int mode : {Conductor::Mode::Strict, Conductor::Mode::Lenient}) {
    set_mode(mode);
    // Client 1 sits in the batch run with no test script above it, so the lookup fails the same
    // way in strict and lenient mode.
    EXPECT_THROW(req("get_tc_result", who("1", {{"tcid", "tc1"}})), TestcaseNotFound);
    EXPECT_THROW(req("get_subtc_result", who("1", {{"subtcid", "st1"}})), SubTestNotFound);
  }
  EXPECT_EQ(stack_size(), 4);
  // The mapping is checked before the caller is looked up.
  EXPECT_THROW(req("get_tc_result", who("77")), MissingArgError);
  EXPECT_THROW(req("get_tc_result", who("77", {{"tcid", "tc1"}})), UnknownClientError);
}

TEST_F(QueryRequests, GetResultsWarnsOnSharedTaskId) {
  open_job();
  req("stop_testcase", who("2"));
  req("stop_testscript", who("2"));
  req("start_testscript", who("2", {{"logfilepath", "/nonexistent"}, {"taskid", "task1"}}));
  req("start_testcase", who("2", {{"tcid", "x"}, {"logfilepath", "/nonexistent"}}));
  // Both test scripts carry task1, so the answer keeps one entry under that key, holding only the
  // later script's testcase x, and a warning is logged.
  EXPECT_EQ(repr(req("get_results", Value())), "{'task1': {'x': ''}}");
  ASSERT_FALSE(records_->records.empty());
  EXPECT_EQ(records_->records.back().level, LogLevel::Warning);
  EXPECT_NE(records_->records.back().message.find("share the task id 'task1'"), std::string::npos);
  EXPECT_EQ(repr(req("get_testsuite_info", Value())), "{}");
}

TEST_F(QueryRequests, LogFileContainsReadsTheReportLog) {
  // The search is case sensitive: the lower-case form of the same line is not found.
  EXPECT_EQ(req("log_file_contains", Mapping{{"msg", "Conductor logger initialized"}}), Value(true));
  EXPECT_EQ(req("log_file_contains", Mapping{{"msg", "conductor logger initialized"}}), Value(false));
  EXPECT_THROW(req("log_file_contains", Mapping{}), MissingArgError);
}

TEST_F(QueryRequests, VrekExtraOnlyInATestcaseOrSubtest) {
  open_job();
  // In a testcase the extra attributes are stored as given, in their order.
  EXPECT_TRUE(req("set_vrekextra", who("2", {{"ticket", "T-1"}, {"owner", "amy"}})).is_none());
  auto tc2 = std::dynamic_pointer_cast<Trial>(c_->_get_current_context(kHost, "2"));
  EXPECT_EQ(repr(tc2->vrekextra()), "{'ticket': 'T-1', 'owner': 'amy'}");
  req("start_stanza", who("2", {{"sectionid", "s1"}, {"logfilepath", "/nonexistent"}}));
  EXPECT_EQ(error_of([&] {
              req("set_vrekextra", who("2", {{"k", 1}}));
            }),
            "In process 2 on testhost: INVALID_OPERATION. Cannot ' set custom vrek attributes ' in "
            "Stanza(tag='section', name='s1').");
  // The refusal in a section leaves the stack at five, the section still on top.
  EXPECT_EQ(stack_size(), 5);  // the section stays open
  req("stop_stanza", who("2"));
  req("start_subtest", who("2", {{"subtcid", "st2"}, {"logfilepath", "/nonexistent"}}));
  // In a subtest the request passes even with no attributes at all.
  EXPECT_TRUE(req("set_vrekextra", who("2")).is_none());
}

TEST_F(QueryRequests, SetVrekClimbsToTheTestSuite) {
  reg("1");
  EXPECT_EQ(error_of([&] {
              // Client 1 is registered but nothing has started, so there is no context to climb
              // from.
              req("set_vrek", who("1", {{"dnsname", "db"}}));
            }),
            "In process 1 on testhost: INVALID_OPERATION. Cannot ' set vrek ' in None.");
  open_job();
  req("start_stanza", who("2", {{"sectionid", "s1"}, {"logfilepath", "/nonexistent"}}));
  req("set_vrek",
      who("2", {{"dnsname", "db2"}, {"attributes", List{Mapping{{"name", "a"}, {"value", "1"}}}}}));
  req("set_vrek", who("1", {{"bgPost", true}}));
  EXPECT_EQ(suite()->vrek()->dnsname(), Value("db2"));
  EXPECT_EQ(suite()->vrek()->get("bgPost"), Value(true));
  EXPECT_EQ(suite()->vrek()->attributes().size(), 1u);
  // Clean is linked to no parent: the climb ends before the suite.
  reg("3", "1");
  // A Clean pushed for client 3 has no parent link, so in lenient mode the request answers none
  // and the suite keeps db2.
  c_->_push_context(std::make_shared<Clean>(), kHost, "3");
  set_mode(Conductor::Mode::Lenient);
  EXPECT_TRUE(req("set_vrek", who("3", {{"dnsname", "x"}})).is_none());
  EXPECT_EQ(suite()->vrek()->dnsname(), Value("db2"));
}

TEST_F(QueryRequests, TrackingServiceExportThroughTheRequests) {
  open_job();
  // With no arguments the report goes to vrek.results in the logs directory.
  EXPECT_TRUE(c_->call("generate_vrek_report", {}).is_none());
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(logsdir_) / "vrek.results"));
  // A file name that climbs out of its directory is refused, and nothing is written one level up.
  EXPECT_THROW(req("generate_vrek_report", Mapping{{"filename", "../up"}}), TypeMismatchError);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(root_) / "up.results"));

  // Uploads are off unless an importer program is set: false, with the cause logged.
  ::unsetenv("RELVO_VREK_IMPORTER");
  EXPECT_EQ(req("generate_vrek_report", Mapping{{"post", true}}), Value(false));
  EXPECT_NE(records_->records.back().message.find("uploads are off"), std::string::npos);

  const Value results = c_->call("generate_vrek_results", {});
  // Three entries; the first record of the second one names the subtest by testcase and subtest id
  // joined with a dot.
  EXPECT_EQ(results.as_list().size(), 3u);
  EXPECT_EQ(repr(results.as_list()[1].as_list()[0].as_mapping().at("id")), "'tc1.st1'");

  // tc1 is taken from the suite's batch run, first test script, and sent as the element itself.
  auto tc1 = std::dynamic_pointer_cast<TestScript>(suite()->batchrun()->testscripts()[0].as_element())
                 ->get_testcase("tc1");
  EXPECT_EQ(req("get_vrek_resultrecord", Value(tc1)).as_mapping().get("result"), Value("PASSED"));
  // A mapping naming the testcase is refused, and so is the suite given as the element.
  EXPECT_THROW(req("get_vrek_resultrecord", Mapping{{"tcid", "tc1"}}), RequestArgumentError);
  EXPECT_THROW(req("get_vrek_resultrecord", Value(suite())), std::invalid_argument);
}

}  // namespace
}  // namespace relvo
