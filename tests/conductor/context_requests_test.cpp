// The execution context requests of a Conductor, in process (no server).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conductor/conductor.hpp"
#include "conductor/conductor_support.hpp"
#include "core/clock.hpp"
#include "core/logging.hpp"
#include "core/pkgutils.hpp"
#include "exceptions/aux_faults.hpp"
#include "exceptions/fault_catalog.hpp"
#include "handlers.hpp"
#include "results/summary.hpp"
#include "testscript/clause.hpp"
#include "testscript/probe.hpp"
#include "testscript/result.hpp"
#include "testscript/stanza.hpp"
#include "testscript/stride.hpp"
#include "testscript/testscript.hpp"
#include "testscript/trial.hpp"
#include "testsuite/batchrun.hpp"
#include "testsuite/clean.hpp"
#include "testsuite/testsuite.hpp"
#include "toplevel/relvo_apex.hpp"

namespace relvo {
namespace {

using testing::kHost;
using testing::error_of;
using testing::who;

const std::string kTrial = "<class 'oxbench.relvo.testscript.trial.Trial'>";

// A clock that moves one second on every reading, so stop times give the
// order in which contexts were stopped.
class TickingClock : public Clock {
 public:
  DateTime now() const override {
    t_ += std::chrono::seconds(1);
    return t_;
  }

 private:
  mutable DateTime t_ = make_datetime(2026, 12, 14, 12, 0, 0);
};

class ContextRequests : public testing::RequestsTest {
 protected:
  ClientNode* node(const char* pid) { return c_->clients().find_client(kHost, pid); }
  std::string log_path() const { return logsdir_ + "/script.log"; }

  void open_script() { open_job_script(log_path()); }
  void open_testcase(const char* pid, const char* tcid = "tc1") {
    req("start_testcase", who(pid, {{"tcid", tcid}, {"logfilepath", log_path()}}));
  }
  void open_section(const char* pid, const char* id = "sec1") {
    req("start_stanza", who(pid, {{"sectionid", id}, {"logfilepath", log_path()}}));
  }
  void open_step(const char* pid, const char* id = "s1") {
    req("start_stride",
        who(pid,
            {{"id", id}, {"index", "0"}, {"logfilepath", log_path()}, {"name", id}, {"continue_", false}}));
  }
  void set_mode(int mode) {
    c_->set_mode(Mapping{{"mode", mode == Conductor::Mode::Strict ? "strict" : "lenient"}});
  }
};

// ---------------------------------------------------------------- refusal handler

struct RefusalCase {
  const char* kind;
  const char* message;  // null: nothing is built or logged
  bool closes_client;   // strict mode runs stop_client first
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.kind; }

class Refusals : public ContextRequests, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, StrictAndLenient) {
  const RefusalCase& rc = GetParam();
  for (int mode : {Conductor::Mode::Strict, Conductor::Mode::Lenient}) {
    SCOPED_TRACE(mode == Conductor::Mode::Strict ? "strict" : "lenient");
    c_ = std::make_unique<Conductor>(logsdir_, "relvo.log");
    records_->records.clear();
    set_mode(mode);
    reg("1");
    req("start_testsuite", who("1", {{"name", ""}, {"submitter", "s"}, {"user", "u"}, {"archivefile", "a"}}));
    DocNodePtr suite = cur("1");
    RefusalDetails d{.cur_ctx = suite,
                     .received_ctx = CtxKind::Trial,
                     .clienthost = Value(kHost),
                     .pid = Value("1"),
                     .id = Value("tc1"),
                     .tag = "setupHandler",
                     .name = "h1",
                     .operation = "op"};
    const bool raises = mode == Conductor::Mode::Strict && rc.message;
    if (raises) {
      try {
        c_->_handle_invalid_request(refusal_kind(rc.kind), d);
        ADD_FAILURE() << "no fault";
      } catch (const InvalidOperationError& e) {
        EXPECT_EQ(e.faultCode, 111);
        EXPECT_EQ(e.faultString.value_or(""), std::string("In process 1 on testhost: ") + rc.message);
      }
    } else {
      EXPECT_TRUE(c_->_handle_invalid_request(refusal_kind(rc.kind), d).is_none());
    }
    std::vector<std::string> expected;
    if (rc.message) expected.push_back(rc.message);
    // The lenient recovery logs a stop of a lower level a second time.
    if (rc.message && mode == Conductor::Mode::Lenient && std::string(rc.kind) == "invalid_stop_request")
      expected.push_back(rc.message);
    EXPECT_EQ(warnings(), expected);
    if (raises && rc.closes_client) {
      EXPECT_TRUE(node("1")->terminated);
      EXPECT_EQ(stack_size(), 0);
      EXPECT_TRUE(suite->isstopped());
      EXPECT_THROW(cur("1"), UnknownClientError);
    } else {
      EXPECT_EQ(cur("1"), suite);
      EXPECT_FALSE(suite->isstopped());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Refusals,
    ::testing::Values(
        RefusalCase{
            "invalid_start_request",
            "INVALID_START_REQUEST. Cannot start <class 'oxbench.relvo.testscript.trial.Trial'> context "
            "inside TestSuite.",
            true},
        RefusalCase{"invalid_stop_request",
                    "INVALID_STOP_REQUEST. Received stop request for <class "
                    "'oxbench.relvo.testscript.trial.Trial'> in a TestSuite context.",
                    true},
        RefusalCase{
            "duplicate_id",
            "DUPLICATE_ID. A Trial with ID tc1 already exists in TestSuite. Attributes of the existing one "
            "will be updated.",
            false},
        RefusalCase{"no_initinfo",
                    "NO_INITINFO. The current context TestSuite does not have initinfo section.", false},
        RefusalCase{"no_runinfo", "NO_RUNINFO. The current context TestSuite does not have runinfo section.",
                    false},
        RefusalCase{
            "duplicate_infrahandler",
            "DUPLICATE_INFRAHANDLER. A(n) setupHandler InfraHandlerSection named 'h1' already exists in "
            "TestSuite. ",
            false},
        RefusalCase{"invalid_operation", "INVALID_OPERATION. Cannot 'op' in TestSuite.", false},
        RefusalCase{"no_such_kind", nullptr, false}),
    [](const auto& info) { return std::string(info.param.kind); });

TEST_F(ContextRequests, RefusalTakesPidBeforeClientPid) {
  reg("1");
  reg("2", "1");
  RefusalDetails d{.cur_ctx = CtxRef(),
                   .received_ctx = CtxKind::Trial,
                   .clienthost = Value(kHost),
                   .pid = Value("2"),
                   .client_pid = Value("1")};
  try {
    c_->_handle_invalid_request(RefusalKind::InvalidStartRequest, d);
    FAIL() << "no fault";
  } catch (const InvalidOperationError& e) {
    EXPECT_EQ(e.faultString.value_or("").rfind("In process 2 on testhost: ", 0), 0u);
  }
  EXPECT_TRUE(node("2")->terminated);
  EXPECT_FALSE(node("1")->terminated);
  d.pid.reset();
  d.clienthost = Value(kHost);
  reg("3", "1");
  d.client_pid = Value("3");
  EXPECT_THROW(c_->_handle_invalid_request(RefusalKind::InvalidStartRequest, d), InvalidOperationError);
  EXPECT_TRUE(node("3")->terminated);
}

TEST_F(ContextRequests, ErrorMsgWritesTypeInFull) {
  open_script();
  open_testcase("2");
  // Called directly, a duplicate names the kind in its full type form.
  EXPECT_EQ(c_->_error_msg(RefusalKind::DuplicateId, true, kHost, "2",
                           {.received_ctx = CtxKind::Probe, .id = Value("st1")}),
            "DUPLICATE_ID. A <class 'oxbench.relvo.testscript.probe.Probe'> with ID st1 already exists in "
            "Testcase(id=tc1). Attributes of the existing one will be updated.");
  EXPECT_EQ(c_->_error_msg(refusal_kind("whatever"), true, kHost, "2", {}), "Unknown error.");
  EXPECT_EQ(warnings().back(), "Unknown error.");
}

// ---------------------------------------------------------------- ranking

TEST_F(ContextRequests, RankingTable) {
  auto trial = std::make_shared<Trial>("tc1");
  auto step = std::make_shared<Stride>();
  auto clean = std::make_shared<Clean>();
  struct Row {
    CtxRef a, b;
    bool ancestor, descendant;
  };
  const Row rows[] = {
      {CtxRef(), CtxRef(), true, false},
      {CtxKind::Trial, CtxKind::Trial, false, false},
      {CtxKind::Probe, CtxKind::Stanza, true, false},
      {CtxKind::Stanza, CtxKind::Clause, true, false},
      {CtxKind::TestSuite, CtxKind::BatchRun, true, false},
      {CtxKind::Clause, CtxKind::TestSuite, false, true},
      {CtxKind::Trial, step, false, false},
      {trial, CtxKind::Probe, true, false},
      {CtxKind::Clause, CtxRef(), false, true},
      {CtxRef(), CtxKind::Clause, true, false},
      {clean, CtxRef(), false, true},
      {CtxKind::TestScript, clean, false, false},
      {CtxKind::BaseTrial, CtxKind::Stanza, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.a.text() + " / " + r.b.text());
    EXPECT_EQ(c_->_is_ancestor(r.a, r.b), r.ancestor);
    EXPECT_EQ(c_->_is_descendant(r.a, r.b), r.descendant);
  }
  EXPECT_TRUE(Conductor::_is_leaf_ctx(clean));
  EXPECT_FALSE(Conductor::_is_leaf_ctx(CtxKind::Clean));
  EXPECT_FALSE(Conductor::_is_leaf_ctx(step));
  EXPECT_FALSE(Conductor::_is_leaf_ctx(CtxRef()));
  EXPECT_TRUE(Conductor::_is_leaf_ctx(std::make_shared<LXHandler>()));
}

TEST_F(ContextRequests, KindPathsMatchTheElementTypes) {
  const std::pair<CtxKind, DocNodePtr> rows[] = {
      {CtxKind::TestSuite, std::make_shared<TestSuite>()},
      {CtxKind::BatchRun, std::make_shared<BatchRun>()},
      {CtxKind::TestScript, std::make_shared<TestScript>()},
      {CtxKind::Trial, std::make_shared<Trial>("t")},
      {CtxKind::Probe, std::make_shared<Probe>("p")},
      {CtxKind::Stanza, std::make_shared<Stanza>()},
      {CtxKind::Clause, std::make_shared<Clause>()},
      {CtxKind::InfraHandlerSection, std::make_shared<InfraHandlerSection>()},
      {CtxKind::Stride, std::make_shared<Stride>()},
      {CtxKind::Clean, std::make_shared<Clean>()},
      {CtxKind::LXHandler, std::make_shared<LXHandler>()},
  };
  for (const auto& [kind, element] : rows) {
    EXPECT_EQ(kind_text_form(kind), element->type_name());
    EXPECT_EQ(exact_kind(*element), kind);
  }
}

// ---------------------------------------------------------------- lenient recovery

TEST_F(ContextRequests, LenientStopClosesSectionThenTc) {
  lenient();
  open_script();
  DocNodePtr script = cur("2");
  open_testcase("2");
  DocNodePtr testcase = cur("2");
  open_section("2");
  DocNodePtr section = cur("2");
  records_->records.clear();
  EXPECT_TRUE(req("stop_testcase", who("2", {{"result", Mapping{{"value", "passed"}}}})).is_none());
  EXPECT_TRUE(section->isstopped());
  EXPECT_TRUE(testcase->isstopped());
  EXPECT_EQ(cur("2"), script);
  EXPECT_EQ(warnings().size(), 1u);
  // A result given with the refused stop is not stored.
  EXPECT_EQ(testcase->child_as<Result>("result")->value(), Value(""));
}

TEST_F(ContextRequests, LenientStopInCommonSection) {
  lenient();
  open_script();
  auto script = std::dynamic_pointer_cast<TestScript>(cur("2"));
  DocNodePtr common =
      script->add_stanza(who("2", {{"sectionid", "commonSetup"}, {"logfilepath", log_path()}}));
  ASSERT_EQ(common->get_tag(), "commonSetup");
  c_->_push_context(common, kHost, "2");
  DocNodePtr batchrun = cur("1");
  req("stop_testcase", who("2"));
  EXPECT_TRUE(common->isstopped());
  EXPECT_TRUE(script->isstopped());
  EXPECT_EQ(cur("2"), batchrun);
}

TEST_F(ContextRequests, LenientLowerOrUnrankedStopLogs) {
  lenient();
  open_script();
  records_->records.clear();
  req("stop_testcase", who("2"));
  const std::string msg =
      "INVALID_STOP_REQUEST. Received stop request for " + kTrial + " in a TestScript context.";
  EXPECT_EQ(warnings(), (std::vector<std::string>{msg, msg}));
  EXPECT_EQ(stack_size(), 3);

  // Steps, handler sections, lxhandlers and clean have no rank: nothing closes.
  open_testcase("2");
  open_section("2");
  open_step("2");
  const DocNodePtr unranked[] = {nullptr, std::make_shared<InfraHandlerSection>("setupHandler"),
                                 std::make_shared<LXHandler>(), std::make_shared<Clean>()};
  for (const DocNodePtr& top : unranked) {
    if (top) c_->_push_context(top, kHost, "2");
    SCOPED_TRACE(cur("2")->text_form());
    const auto size = stack_size();
    records_->records.clear();
    req("stop_testcase", who("2"));
    ASSERT_EQ(warnings().size(), 2u);
    EXPECT_EQ(warnings()[1],
              "Could not determine the relationship between " + kTrial + " and " + cur("2")->text_form());
    EXPECT_EQ(stack_size(), size);
    EXPECT_FALSE(cur("2")->isstopped());
    if (top) c_->_pop_context(kHost, "2");
  }
}

TEST_F(ContextRequests, LenientRecoveryEndsAtAnInheritedContext) {
  lenient();
  open_script();
  open_testcase("2");
  DocNodePtr testcase = cur("2");
  reg("3", "2");
  // Client 3 has an empty stack: its stop closes the testcase once, which
  // stays on client 2's stack.
  req("stop_testscript", who("3"));
  EXPECT_TRUE(testcase->isstopped());
  EXPECT_EQ(cur("2"), testcase);
  EXPECT_EQ(stack_size(), 4);
}

TEST_F(ContextRequests, LenientStopWithNothingOpenLogsNoneTwice) {
  lenient();
  reg("1");
  req("stop_testsuite", who("1"));
  const std::string msg =
      "INVALID_STOP_REQUEST. Received stop request for <class 'oxbench.relvo.testsuite.TestSuite'> in a None "
      "context.";
  EXPECT_EQ(warnings(), (std::vector<std::string>{msg, msg}));
}

// ---------------------------------------------------------------- requests

TEST_F(ContextRequests, ValidationComesFirst) {
  // Not registered, and tcid missing: the validation error, not 108.
  EXPECT_THROW(req("start_testcase", who("9", {{"logfilepath", "x"}})), MissingArgError);
  Mapping int_pid = who("9", {{"tcid", "t"}, {"logfilepath", "x"}});
  int_pid.set("pid", 9);
  EXPECT_THROW(req("start_testcase", int_pid), TypeMismatchError);
  EXPECT_THROW(req("start_testcase", who("9", {{"tcid", "t"}, {"logfilepath", "x"}})), UnknownClientError);
  try {
    req("stop_testsuite", who("9"));
    FAIL() << "no fault";
  } catch (const UnknownClientError& e) {
    EXPECT_EQ(e.faultCode, 108);
  }
  // A step start reads the caller's identity without a row: a missing one is
  // a validation error that names it, not a failure of another kind.
  const Mapping step{{"id", "s"}, {"index", "0"}, {"logfilepath", "x"}, {"name", "s"}, {"continue_", false}};
  for (const char* key : {"pid", "clienthost"}) {
    Mapping args = who("9", step);
    args.erase(key);
    try {
      req("start_stride", args);
      ADD_FAILURE() << "no error";
    } catch (const MissingArgError& e) {
      EXPECT_EQ(e.message(), std::string("Argument ") + key + " not provided");
    }
  }
}

TEST_F(ContextRequests, StackInheritsPushesPopsOwn) {
  open_script();
  DocNodePtr script = cur("2");
  reg("3", "2");
  EXPECT_EQ(cur("3"), script);
  EXPECT_EQ(c_->_pop_context(kHost, "3"), nullptr);
  EXPECT_EQ(cur("2"), script);
  auto step = std::make_shared<Stride>();
  c_->_push_context(step, kHost, "3");
  EXPECT_EQ(stack_size(), 4);
  EXPECT_EQ(c_->_pop_context(kHost, "3"), step);
  EXPECT_EQ(c_->_pop_context(kHost, "3"), nullptr);
  EXPECT_THROW(c_->call("get_stack_size", {}), std::exception);
}

TEST_F(ContextRequests, TestsuiteStartRules) {
  reg("1");
  reg("2", "1");
  req("start_testsuite", who("1", {{"name", ""}, {"submitter", "s"}, {"user", "u"}, {"archivefile", "a"}}));
  DocNodePtr first = cur("1");
  // The child inherits the open suite: an invalid start naming it.
  EXPECT_EQ(error_of([&] {
              req("start_testsuite",
                  who("2", {{"name", "x"}, {"submitter", "s"}, {"user", "u"}, {"archivefile", "a"}}));
            }),
            "In process 2 on testhost: INVALID_START_REQUEST. Cannot start <class "
            "'oxbench.relvo.testsuite.TestSuite'> context inside TestSuite.");
  req("stop_testsuite", who("1"));
  // A suite started without a name is replaced by the next one.
  req("start_testsuite",
      who("1", {{"name", "job"}, {"submitter", "s"}, {"user", "u"}, {"archivefile", "b"}}));
  auto second = std::dynamic_pointer_cast<TestSuite>(cur("1"));
  EXPECT_NE(second, first);
  EXPECT_EQ(c_->relvo()->testsuite(), second);
  EXPECT_EQ(second->get("archivefile"), Value("b"));
  EXPECT_TRUE(second->isstarted());
  req("stop_testsuite", who("1"));
  EXPECT_EQ(error_of([&] {
              req("start_testsuite",
                  who("1", {{"name", "job2"}, {"submitter", "s"}, {"user", "u"}, {"archivefile", "c"}}));
            }),
            "In process 1 on testhost: INVALID_OPERATION. Cannot ' start testsuite already exists' in "
            "None.");
  EXPECT_FALSE(node("1")->terminated);  // an invalid operation closes nothing
}

TEST_F(ContextRequests, BatchrunWeightAndNumTasks) {
  open_script();
  req("stop_testscript", who("2"));
  for (int i = 0; i < 2; ++i) {
    req("start_testscript", who("2", {{"logfilepath", log_path()}}));
    req("stop_testscript", who("2"));
  }
  auto batchrun = std::dynamic_pointer_cast<BatchRun>(cur("1"));
  ASSERT_TRUE(batchrun);
  EXPECT_EQ(batchrun->testscripts().size(), 3u);
  auto summary = c_->relvo()->testsuite()->child_as<Summary>("summary");
  const double before = summary->weight();
  // A number of tasks that is no number is refused first: nothing closes.
  EXPECT_THROW(req("stop_batchrun", who("1", {{"num_tasks", "4"}})), TypeMismatchError);
  EXPECT_THROW(req("stop_batchrun", who("1", {{"num_tasks", Value()}})), TypeMismatchError);
  EXPECT_EQ(cur("1"), batchrun);
  EXPECT_FALSE(batchrun->isstopped());
  EXPECT_EQ(summary->weight(), before);
  req("stop_batchrun", who("1", {{"num_tasks", 4}}));
  EXPECT_DOUBLE_EQ(summary->weight(), 0.75);
  EXPECT_TRUE(batchrun->isstopped());
  EXPECT_EQ(stack_size(), 1);
  // A stopped batch run is never reopened.
  req("start_batchrun", who("1"));
  EXPECT_EQ(stack_size(), 1);
}

TEST_F(ContextRequests, BatchrunStopChecksFirst) {
  open_script();
  auto batchrun = std::dynamic_pointer_cast<BatchRun>(cur("1"));
  auto summary = c_->relvo()->testsuite()->child_as<Summary>("summary");
  const double before = summary->weight();
  // An unknown caller is reported whatever num_tasks holds.
  EXPECT_THROW(req("stop_batchrun", who("9", {{"num_tasks", "x"}})), UnknownClientError);
  // A number of tasks too small to divide by gives no weight; the batch run
  // stops all the same.
  req("stop_batchrun", who("1", {{"num_tasks", 1e-320}}));
  EXPECT_EQ(summary->weight(), before);
  EXPECT_TRUE(batchrun->isstopped());
  // The suite is current now: a misplaced stop is refused as such, whatever
  // num_tasks holds.
  EXPECT_EQ(error_of([&] {
              req("stop_batchrun", who("1", {{"num_tasks", "x"}}));
            }),
            "In process 1 on testhost: INVALID_STOP_REQUEST. Received stop request for <class "
            "'oxbench.relvo.testsuite.batchrun.BatchRun'> in a TestSuite context.");
}

TEST_F(ContextRequests, TestscriptGoesOnTheCallersStack) {
  open_script();
  auto script = std::dynamic_pointer_cast<TestScript>(cur("2"));
  ASSERT_TRUE(script);
  EXPECT_EQ(node("2")->ctx_stack.size(), 1u);
  auto batchrun = std::dynamic_pointer_cast<BatchRun>(node("1")->ctx_stack.back());
  EXPECT_EQ(script->get_parent(), batchrun);
  EXPECT_EQ(batchrun->testscripts().back(), Value(script));
  req("stop_testscript", who("2"));
  EXPECT_TRUE(script->isstopped());
  EXPECT_EQ(cur("2"), batchrun);
}

TEST_F(ContextRequests, DuplicateTestcaseUpdatesAndRefuses) {
  open_script();
  open_testcase("2");
  req("stop_testcase", who("2"));
  EXPECT_EQ(error_of([&] {
              req("start_testcase",
                  who("2", {{"tcid", "tc1"}, {"logfilepath", log_path()}, {"description", "again"}}));
            }),
            "In process 2 on testhost: DUPLICATE_ID. A Trial with ID tc1 already exists in "
            "TestScript. Attributes of the existing one will be updated.");
  EXPECT_EQ(stack_size(), 3);
  EXPECT_FALSE(node("2")->terminated);
  open_testcase("2", "tc2");
  EXPECT_EQ(stack_size(), 4);
}

TEST_F(ContextRequests, SubtestDuplicateOnlyWarns) {
  open_script();
  open_testcase("2");
  DocNodePtr testcase = cur("2");
  req("start_subtest", who("2", {{"subtcid", "st1"}, {"logfilepath", log_path()}}));
  req("stop_subtest", who("2"));
  records_->records.clear();
  EXPECT_TRUE(req("start_subtest", who("2", {{"subtcid", "st1"}, {"logfilepath", log_path()}})).is_none());
  EXPECT_EQ(warnings(),
            std::vector<std::string>{"DUPLICATE_ID. A <class 'oxbench.relvo.testscript.probe.Probe'> "
                                     "with ID st1 already exists in Testcase(id=tc1). Attributes of "
                                     "the existing one will be updated."});
  EXPECT_EQ(cur("2"), testcase);
  // A subtest is no testcase.
  req("start_subtest", who("2", {{"subtcid", "st2"}, {"logfilepath", log_path()}}));
  EXPECT_THROW(req("start_subtest", who("2", {{"subtcid", "st3"}, {"logfilepath", log_path()}})),
               InvalidOperationError);
}

TEST_F(ContextRequests, StopTestcaseStoresAndCountsTheResult) {
  open_script();
  open_testcase("2");
  DocNodePtr testcase = cur("2");
  // A result without value fails before anything is stopped.
  EXPECT_THROW(req("stop_testcase", who("2", {{"result", Mapping{{"mode", "x"}}}})), MissingArgError);
  EXPECT_EQ(cur("2"), testcase);
  EXPECT_FALSE(testcase->isstopped());
  req("stop_testcase", who("2", {{"result", Mapping{{"value", "PASSED"}, {"mode", "manual"}}}}));
  auto result = testcase->child_as<Result>("result");
  EXPECT_EQ(result->value(), Value("passed"));
  EXPECT_EQ(result->mode(), Value("manual"));
  EXPECT_EQ(testcase->get_parent()->child_as<Summary>("summary")->get_count("passed"), 1);
  EXPECT_EQ(c_->relvo()->testsuite()->child_as<Summary>("summary")->get_count("passed"), 1);
}

TEST_F(ContextRequests, MisplacedStepsAndSectionsAreRefused) {
  lenient();
  reg("1");
  open_section("1");  // nothing open
  open_step("1");
  EXPECT_EQ(stack_size(), 0);
  set_mode(Conductor::Mode::Strict);
  open_script();
  open_testcase("2");
  records_->records.clear();
  set_mode(Conductor::Mode::Lenient);
  open_step("2");  // a step needs a section
  // A testcase refuses a common section: the start is refused as misplaced.
  open_section("2", "commonSetup");
  EXPECT_EQ(
      warnings(),
      (std::vector<std::string>{
          "INVALID_START_REQUEST. Cannot start <class 'oxbench.relvo.testscript.stride.Stride'> context "
          "inside Testcase(id=tc1).",
          "INVALID_START_REQUEST. Cannot start <class 'oxbench.relvo.testscript.stanza.Stanza'> context "
          "inside Testcase(id=tc1)."}));
  open_section("2", "setup");
  open_section("2", "inner");  // no section inside a section
  EXPECT_EQ(cur("2")->text_form(), "Stanza(tag='setup', name='setup')");
  EXPECT_EQ(stack_size(), 5);
}

TEST_F(ContextRequests, InheritedStoppedStaysOnOwner) {
  open_script();
  open_testcase("2");
  DocNodePtr testcase = cur("2");
  reg("3", "2");
  req("stop_testcase", who("3", {{"result", Mapping{{"value", "failed"}}}}));
  EXPECT_TRUE(testcase->isstopped());
  EXPECT_EQ(cur("2"), testcase);
  EXPECT_EQ(testcase->child_as<Result>("result")->value(), Value("failed"));
  req("stop_testcase", who("2"));
  EXPECT_EQ(stack_size(), 3);
}

TEST_F(ContextRequests, LoggingModeOfATestScript) {
  open_script();
  EXPECT_EQ(cur("2")->get("_logging"), logging_mode_value(LoggingMode::SingleFile));
  req("stop_testscript", who("2"));
  for (const char* logging : {"FilePerTestcase", "filepertestcase"}) {
    req("start_testscript", who("2", {{"logfilepath", log_path()}, {"logging", logging}}));
    EXPECT_EQ(cur("2")->get("_logging"),
              logging_mode_value(std::string(logging) == "filepertestcase" ? LoggingMode::MultiFile
                                                                           : LoggingMode::SingleFile));
    req("stop_testscript", who("2"));
  }
}

TEST_F(ContextRequests, StepsNestAndKeepTheirResultAsGiven) {
  open_script();
  open_testcase("2");
  open_section("2");
  DocNodePtr section = cur("2");
  open_step("2", "s1");
  DocNodePtr outer = cur("2");
  open_step("2", "s1");  // same id under the open step: a nested step
  DocNodePtr inner = cur("2");
  EXPECT_NE(inner, outer);
  EXPECT_EQ(inner->get_parent(), outer);
  req("stop_stride", who("2", {{"result", Mapping{{"value", "Passed"}}}}));
  EXPECT_EQ(inner->child_as<Result>("result")->value(), Value("Passed"));
  req("stop_stride", who("2"));
  EXPECT_EQ(cur("2"), section);
  // The same id again under the section updates the first step.
  EXPECT_EQ(error_of([&] {
              req("start_stride", who("2", {{"id", "s1"},
                                            {"index", "5"},
                                            {"logfilepath", log_path()},
                                            {"name", "renamed"},
                                            {"continue_", true}}));
            }),
            "In process 2 on testhost: DUPLICATE_ID. A Stride with ID s1 already exists in "
            "Stanza(tag='section', name='sec1'). Attributes of the existing one will be updated.");
  EXPECT_EQ(outer->get("index"), Value("5"));
  EXPECT_EQ(cur("2"), section);
  EXPECT_EQ(c_->relvo()->testsuite()->child_as<Summary>("summary")->get_count("passed"), 0);
}

TEST_F(ContextRequests, NoStepDirectlyInCommonSection) {
  open_script();
  auto script = std::dynamic_pointer_cast<TestScript>(cur("2"));
  DocNodePtr common =
      script->add_stanza(who("2", {{"sectionid", "commonVerify"}, {"logfilepath", log_path()}}));
  c_->_push_context(common, kHost, "2");
  EXPECT_EQ(error_of([&] { open_step("2"); }),
            "In process 2 on testhost: INVALID_START_REQUEST. Cannot start <class "
            "'oxbench.relvo.testscript.stride.Stride'> context inside Stanza(tag='commonVerify', "
            "name='commonVerify').");
}

TEST_F(ContextRequests, CommonStopsDifferInTagAndTable) {
  open_script();
  auto script = std::dynamic_pointer_cast<TestScript>(cur("2"));
  DocNodePtr verify =
      script->add_stanza(who("2", {{"sectionid", "commonVerify"}, {"logfilepath", log_path()}}));
  verify->set_parent(script);
  c_->_push_context(verify, kHost, "2");
  // stop_commonsetup checks a given result in its own table, before the tag;
  // stop_commonverify leaves it to stop_stanza, after its tag test.
  EXPECT_THROW(req("stop_commonsetup", who("9", {{"result", "passed"}})), TypeMismatchError);
  EXPECT_THROW(req("stop_commonverify", who("2", {{"result", "passed"}})), TypeMismatchError);
  EXPECT_EQ(cur("2"), verify);
  lenient();
  records_->records.clear();
  req("stop_commonsetup", who("2"));  // another tag: refused, only logged
  EXPECT_EQ(cur("2"), verify);
  ASSERT_FALSE(warnings().empty());
  EXPECT_EQ(
      warnings()[0],
      "INVALID_STOP_REQUEST. Received stop request for <class 'oxbench.relvo.testscript.stanza.Stanza'> in a "
      "Stanza(tag='commonVerify', name='commonVerify') context.");
  req("stop_commonverify", who("2", {{"result", Mapping{{"value", "Passed"}}}}));
  EXPECT_TRUE(verify->isstopped());
  EXPECT_EQ(verify->child_as<Result>("result")->value(), Value("passed"));
  EXPECT_EQ(cur("2"), script);
}

TEST_F(ContextRequests, HandlerStopsCheckTagAndIdentity) {
  reg("1");
  auto handler = std::make_shared<InfraHandlerSection>("posttestHandler", "h");
  c_->_push_context(handler, kHost, "1");
  // Where no row names clienthost it is still read, and its absence named.
  try {
    req("stop_trialhandler", Mapping{{"pid", "1"}});
    ADD_FAILURE() << "no error";
  } catch (const MissingArgError& e) {
    EXPECT_EQ(e.message(), "Argument clienthost not provided");
  }
  EXPECT_THROW(req("stop_pretesthandler", Mapping{{"pid", "1"}}), MissingArgError);
  lenient();
  records_->records.clear();
  EXPECT_TRUE(req("stop_pretesthandler", who("1")).is_none());
  ASSERT_FALSE(warnings().empty());
  EXPECT_EQ(warnings()[0],
            "INVALID_STOP_REQUEST. Received stop request for InfraHandlerSection(tag='pretestHandler', "
            "name='noname') in a InfraHandlerSection(tag='posttestHandler', name='h') context.");
  EXPECT_FALSE(handler->isstopped());
  req("stop_posttesthandler", who("1", {{"result", Mapping{{"value", "errored"}}}}));
  EXPECT_TRUE(handler->isstopped());
  EXPECT_EQ(stack_size(), 0);
}

// ---------------------------------------------------------------- client stop

TEST_F(ContextRequests, StopClientDescendantsFirst) {
  ScopedClock clock(std::make_shared<TickingClock>());
  // P with children Q (with child R) and S, each holding two nested steps.
  reg("P");
  reg("Q", "P");
  reg("R", "Q");
  reg("S", "P");
  std::vector<std::shared_ptr<Stride>> order;  // the expected stop order
  std::map<std::string, std::vector<std::shared_ptr<Stride>>> stacks;
  for (const char* who_ : {"P", "Q", "R", "S"}) {
    for (int i = 0; i < 2; ++i) {
      auto step = std::make_shared<Stride>();
      c_->_push_context(step, kHost, who_);
      stacks[who_].push_back(step);
    }
  }
  for (const char* who_ : {"R", "Q", "S", "P"}) {
    order.push_back(stacks[who_][1]);
    order.push_back(stacks[who_][0]);
  }
  c_->call("stop_client", {kHost, "P"});
  for (std::size_t i = 1; i < order.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(order[i]->isstopped());
    EXPECT_LT(order[i - 1]->get("stoptime").as_datetime(), order[i]->get("stoptime").as_datetime());
  }
  EXPECT_EQ(stack_size(), 0);
  for (const char* who_ : {"P", "Q", "R", "S"}) {
    EXPECT_TRUE(node(who_)->terminated);
    EXPECT_THROW(cur(who_), UnknownClientError);
  }
  // Registering again does not revive; a second stop fails with 108.
  reg("Q", "P");
  EXPECT_TRUE(node("Q")->terminated);
  EXPECT_THROW(c_->call("stop_client", {kHost, "P"}), UnknownClientError);
}

TEST_F(ContextRequests, StopClientSkipsHandlerTagCheck) {
  reg("1");
  auto handler = std::make_shared<InfraHandlerSection>("setupHandler");
  c_->_push_context(handler, kHost, "1");
  c_->call("stop_client", {kHost, "1"});
  EXPECT_TRUE(handler->isstopped());
  EXPECT_EQ(stack_size(), 0);
}

// ---------------------------------------------------------------- open-context clean-up

TEST_F(ContextRequests, StopOpenContextsSparesRoot) {
  open_script();  // root "1": suite, batch run; "2": test script
  reg("3", "2");
  open_testcase("3");
  DocNodePtr testcase = cur("3");
  open_section("3");
  DocNodePtr section = cur("3");
  // A sibling with sections tagged "setup" and "cleanup", and one that cannot be closed.
  reg("4", "1");
  auto setup = std::make_shared<Stanza>("setup");
  c_->_push_context(setup, kHost, "4");
  auto cleanup = std::make_shared<Stanza>("cleanup");
  c_->_push_context(cleanup, kHost, "4");
  reg("5", "1");
  reg("6", "5");
  auto stray = std::make_shared<Result>();
  c_->_push_context(stray, kHost, "5");
  auto grandchild_step = std::make_shared<Stride>();
  c_->_push_context(grandchild_step, kHost, "6");
  reg("7", "1");
  auto late_step = std::make_shared<Stride>();
  c_->_push_context(late_step, kHost, "7");
  const auto root_stack = node("1")->ctx_stack;

  records_->records.clear();
  c_->call("stop_open_contexts", {Mapping{}});

  EXPECT_EQ(node("1")->ctx_stack, root_stack);
  for (const char* pid : {"2", "3", "4", "7"}) {
    SCOPED_TRACE(pid);
    EXPECT_TRUE(node(pid)->ctx_stack.empty());
    EXPECT_FALSE(node(pid)->terminated);
  }
  for (const auto& e : {section, testcase}) {
    EXPECT_TRUE(e->isstopped());
    EXPECT_EQ(e->child_as<Result>("result")->value(), Value("errored"));
    EXPECT_EQ(e->child_as<Result>("result")->mode(), Value("auto"));
  }
  EXPECT_EQ(c_->relvo()->testsuite()->child_as<Summary>("summary")->get_count("errored"), 1);
  for (const auto& e : {setup, cleanup}) {
    EXPECT_TRUE(e->isstopped());
    EXPECT_EQ(e->child_as<Result>("result")->value(), Value("errored"));
  }
  EXPECT_EQ(late_step->child_as<Result>("result")->value(), Value("errored"));
  // The client that could not be cleaned keeps its descendants' contexts,
  // and the failure is logged.
  EXPECT_EQ(node("5")->ctx_stack.size(), 1u);
  EXPECT_FALSE(grandchild_step->isstopped());
  bool logged = false;
  for (const auto& w : warnings()) logged |= w.find("client (testhost, 5)") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(ContextRequests, StopOpenContextsCountsCommonOnce) {
  open_script();
  reg("3", "2");
  auto script = std::dynamic_pointer_cast<TestScript>(cur("2"));
  DocNodePtr common =
      script->add_stanza(who("3", {{"sectionid", "commonSetup"}, {"logfilepath", log_path()}}));
  common->set_parent(script);
  c_->_push_context(common, kHost, "3");
  c_->call("stop_open_contexts", {Mapping{}});
  EXPECT_TRUE(common->isstopped());
  EXPECT_EQ(common->child_as<Result>("result")->value(), Value("errored"));
  EXPECT_EQ(script->summary()->get_count("errored"), 1);
  EXPECT_EQ(c_->relvo()->testsuite()->summary()->get_count("errored"), 1);
}

TEST_F(ContextRequests, StopOpenContextsWithoutClients) {
  EXPECT_TRUE(c_->call("stop_open_contexts", {Mapping{}}).is_none());
}

}  // namespace
}  // namespace relvo
