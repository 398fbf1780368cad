// Handler sections of the nine kinds, lxhandler runs, handler declarations of
// test scripts and the clean section, in process (no server).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "conductor/conductor.hpp"
#include "conductor/conductor_support.hpp"
#include "exceptions/aux_faults.hpp"
#include "exceptions/fault_catalog.hpp"
#include "handlers.hpp"
#include "testscript/probe.hpp"
#include "testscript/stanza.hpp"
#include "testscript/testscript.hpp"
#include "testscript/trial.hpp"
#include "testsuite/clean.hpp"
#include "testsuite/testsuite.hpp"
#include "toplevel/relvo_apex.hpp"

namespace relvo {
namespace {

using testing::kHost;
using testing::error_of;
using testing::mandatory_keys;
using testing::who;

const std::string kSectionClass = "<class 'oxbench.relvo.handlers.InfraHandlerSection'>";

enum class Parent { None, Suite, BatchRun, Script, Testcase, Subtest };

class HandlerRequests : public testing::RequestsTest {
 protected:
  std::string path(const char* file) const { return logsdir_ + "/" + file; }

  // Whether a record at that level has that text exactly.
  bool logged(LogLevel level, const std::string& text) const {
    for (const std::string& m : at_level(level))
      if (m == text) return true;
    return false;
  }
  // Client "1" opens the contexts down to `p`; client "2", registered under
  // it with an empty stack of its own, reports inside them.
  DocNodePtr open(Parent p) {
    c_->call("register_client", {kHost, "1", "", ""});
    c_->call("register_client", {kHost, "2", kHost, "1"});
    if (p == Parent::None) return nullptr;
    req("start_testsuite",
        who("1", {{"name", "job"}, {"submitter", "s"}, {"user", "u"}, {"archivefile", "a.zip"}}));
    if (p >= Parent::BatchRun) req("start_batchrun", who("1"));
    if (p >= Parent::Script) req("start_testscript", who("1", {{"logfilepath", path("script.log")}}));
    if (p >= Parent::Testcase)
      req("start_testcase", who("1", {{"tcid", "tc1"}, {"logfilepath", path("tc.log")}}));
    if (p >= Parent::Subtest)
      req("start_subtest", who("1", {{"subtcid", "st1"}, {"logfilepath", path("st.log")}}));
    return cur("1");
  }
};

// ---------------------------------------------------------------- the nine kinds

struct KindCase {
  const char* kind;  // of the requests start_<kind> and stop_<kind>
  const char* tag;
  Parent parent;
  const char* place;  // the parent's list, or its field
  bool field;
  std::string parent_log;  // the parent's log file, "" for none
  const char* sibling;     // another kind kept by the same parent
  Parent wrong;            // a current context that refuses the kind
  std::string wrong_text;
  std::vector<std::string> late;  // keys read without a row, after the caller's lookup
};

void PrintTo(const KindCase& k, std::ostream* os) { *os << k.kind; }

std::string log_in(const char* file) { return std::string("@") + file; }

const KindCase kKinds[] = {
    {"setuphandler",
     "setupHandler",
     Parent::Suite,
     "setuphandlers",
     false,
     "",
     "prerunhandler",
     Parent::BatchRun,
     "BatchRun",
     {"name"}},
    {"prerunhandler",
     "prerunHandler",
     Parent::Suite,
     "prerunhandlers",
     false,
     "",
     "postrunhandler",
     Parent::BatchRun,
     "BatchRun",
     {}},
    {"postrunhandler",
     "postrunHandler",
     Parent::Suite,
     "postrunhandlers",
     false,
     "",
     "reporthandler",
     Parent::BatchRun,
     "BatchRun",
     {"name", "logfilepath"}},
    {"reporthandler",
     "reportHandler",
     Parent::Suite,
     "reporthandler",
     true,
     "",
     "setuphandler",
     Parent::BatchRun,
     "BatchRun",
     {}},
    {"pretesthandler",
     "pretestHandler",
     Parent::Script,
     "pretesthandlers",
     false,
     log_in("script.log"),
     "posttesthandler",
     Parent::Testcase,
     "Testcase(id=tc1)",
     {}},
    {"posttesthandler",
     "posttestHandler",
     Parent::Script,
     "posttesthandlers",
     false,
     log_in("script.log"),
     "pretesthandler",
     Parent::Testcase,
     "Testcase(id=tc1)",
     {}},
    {"pretestcasehandler",
     "pretestcaseHandler",
     Parent::Testcase,
     "pretestcasehandlers",
     false,
     log_in("tc.log"),
     "posttestcasehandler",
     Parent::Subtest,
     "SubTest(id=st1)",
     {}},
    {"posttestcasehandler",
     "posttestcaseHandler",
     Parent::Testcase,
     "posttestcasehandlers",
     false,
     log_in("tc.log"),
     "pretestcasehandler",
     Parent::Subtest,
     "SubTest(id=st1)",
     {"name", "logfilepath"}},
    {"trialhandler",
     "trialHandler",
     Parent::Subtest,
     "trialhandlers",
     false,
     log_in("st.log"),
     "",
     Parent::Script,
     "TestScript",
     {}},
};

class HandlerKinds : public HandlerRequests, public ::testing::WithParamInterface<KindCase> {
 protected:
  const KindCase& k() const { return GetParam(); }
  std::string start() const { return std::string("start_") + k().kind; }
  std::string stop() const { return std::string("stop_") + k().kind; }
  // A start mapping of client `pid`: the name, and a log path given as none
  // where the kind reads it without a row (it must be given there).
  Mapping start_args(const char* pid, Value name, Mapping more = {}) const {
    more.set("name", std::move(name));
    if (!more.contains("logfilepath") && !k().late.empty() && k().late.back() == "logfilepath")
      more.set("logfilepath", Value());
    return who(pid, std::move(more));
  }
  std::string expected_log(const std::string& given) const {
    return given.empty() ? std::string() : logsdir_ + "/" + given.substr(1);
  }
  // The sections that the parent keeps for the kind.
  List kept(const DocNodePtr& parent) const {
    if (!k().field) return parent->list_field(k().place);
    DocNodePtr held = parent->child_as<DocNode>(k().place);
    return held ? List{held} : List{};
  }
};

TEST_P(HandlerKinds, OpenOnceAndClose) {
  const DocNodePtr parent = open(k().parent);
  lenient();
  const std::int64_t before = stack_size();

  // A misplaced stop names the handler-section class and the parent.
  EXPECT_TRUE(req(stop(), who("2")).is_none());
  EXPECT_TRUE(logged(LogLevel::Warning, "INVALID_STOP_REQUEST. Received stop request for " + kSectionClass +
                                            " in a " + parent->text_form() + " context."));

  // Values that the start reads without a row: an unknown caller is named
  // first; a missing one is named once the caller is found. A name or log
  // path that is not text is refused, by a row or without one.
  for (const std::string& key : k().late) {
    SCOPED_TRACE(key);
    Mapping args = start_args("9", "h");
    args.erase(key);
    EXPECT_THROW(req(start(), args), UnknownClientError);
    args.set("pid", "2");
    try {
      req(start(), args);
      ADD_FAILURE() << "no error";
    } catch (const MissingArgError& e) {
      EXPECT_EQ(e.message(), "Argument " + key + " not provided");
    }
  }
  EXPECT_THROW(req(start(), start_args("2", 5)), TypeMismatchError);
  EXPECT_THROW(req(start(), start_args("2", "h", {{"logfilepath", 5}})), TypeMismatchError);
  EXPECT_EQ(stack_size(), before);
  EXPECT_TRUE(kept(parent).empty());

  // Opened on the caller's own stack, in the parent's current context, its
  // log slice in the parent's log file (none when the parent has none).
  EXPECT_TRUE(req(start(), start_args("2", "h")).is_none());
  const DocNodePtr section = cur("2");
  ASSERT_TRUE(section);
  EXPECT_EQ(section->text_form(), std::string("InfraHandlerSection(tag='") + k().tag + "', name='h')");
  EXPECT_EQ(section->get_parent(), parent);
  EXPECT_TRUE(section->isstarted());
  EXPECT_EQ(section->get_logfilepath(), expected_log(k().parent_log));
  EXPECT_EQ(kept(parent), List{section});
  EXPECT_EQ(stack_size(), before + 1);
  EXPECT_EQ(cur("1"), parent);

  // Handler sections do not nest; a stop of another kind names a section of
  // its own tag without a name, and leaves this one open.
  const std::string other_tag = k().field ? "setupHandler" : "reportHandler";
  EXPECT_TRUE(req(k().field ? "start_setuphandler" : "start_reporthandler", start_args("2", "x")).is_none());
  EXPECT_TRUE(logged(LogLevel::Warning, "INVALID_START_REQUEST. Cannot start " + kSectionClass +
                                            " context inside " + section->text_form() + "."));
  EXPECT_TRUE(req(k().field ? "stop_setuphandler" : "stop_reporthandler", who("2")).is_none());
  EXPECT_TRUE(logged(LogLevel::Warning,
                     "INVALID_STOP_REQUEST. Received stop request for InfraHandlerSection(tag='" + other_tag +
                         "', name='noname') in a " + section->text_form() + " context."));
  EXPECT_EQ(cur("2"), section);
  EXPECT_FALSE(section->isstopped());

  // The stop closes it; it stays with its parent.
  EXPECT_TRUE(req(stop(), who("2", {{"result", Mapping{{"value", "errored"}}}})).is_none());
  EXPECT_TRUE(section->isstopped());
  EXPECT_EQ(cur("2"), parent);
  EXPECT_EQ(stack_size(), before);
  EXPECT_EQ(kept(parent), List{section});

  // One name per parent and kind, also after the stop: refused without
  // closing anything, also in strict mode.
  c_->set_mode(Mapping{{"mode", "strict"}});
  EXPECT_EQ(error_of([&] { req(start(), start_args("2", "h")); }),
            std::string("In process 2 on testhost: DUPLICATE_INFRAHANDLER. A(n) ") + k().tag +
                " InfraHandlerSection named 'h' already exists in " + parent->text_form() + ". ");
  EXPECT_EQ(cur("2"), parent);
  EXPECT_EQ(stack_size(), before);
  EXPECT_EQ(kept(parent), List{section});

  // The same name for another kind of the same parent is its own.
  if (*k().sibling) {
    EXPECT_TRUE(
        req(std::string("start_") + k().sibling, start_args("2", "h", {{"logfilepath", Value()}})).is_none());
    EXPECT_EQ(cur("2")->get("name"), Value("h"));
    req(std::string("stop_") + k().sibling, who("2"));
    EXPECT_EQ(cur("2"), parent);
  }

  // A section of another name takes its slice in the log file given.
  EXPECT_TRUE(req(start(), start_args("2", "h2", {{"logfilepath", path("own.log")}})).is_none());
  const DocNodePtr second = cur("2");
  EXPECT_EQ(second->get_logfilepath(), path("own.log"));
  req(stop(), who("2"));
  // The report handler's field holds the later section.
  EXPECT_EQ(kept(parent), (k().field ? List{second} : List{section, second}));
}

TEST_P(HandlerKinds, RefusedElsewhere) {
  open(k().wrong);
  const DocNodePtr wrong = cur("1");
  lenient();
  const std::int64_t before = stack_size();
  EXPECT_TRUE(req(start(), start_args("2", "h")).is_none());
  const std::string refusal =
      "INVALID_START_REQUEST. Cannot start " + kSectionClass + " context inside " + k().wrong_text + ".";
  EXPECT_TRUE(logged(LogLevel::Warning, refusal));
  EXPECT_EQ(stack_size(), before);
  EXPECT_EQ(cur("2"), wrong);

  // Strict: the caller and its descendants are closed down and ended.
  c_->set_mode(Mapping{{"mode", "strict"}});
  EXPECT_EQ(error_of([&] { req(start(), start_args("2", "h")); }), "In process 2 on testhost: " + refusal);
  EXPECT_THROW(cur("2"), UnknownClientError);
  EXPECT_EQ(cur("1"), wrong);
}

INSTANTIATE_TEST_SUITE_P(Nine, HandlerKinds, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.kind); });

// The help texts name the keys that a start reads without a row.
TEST(HandlerTable, HelpNamesTheKeysReadWithoutARow) {
  const struct {
    const char* request;
    std::vector<std::string> mandatory;
  } helps[] = {
      {"start_setuphandler", {"pid", "clienthost", "name"}},
      {"start_postrunhandler", {"pid", "clienthost", "name", "logfilepath"}},
      {"start_posttestcasehandler", {"clienthost", "pid", "name", "logfilepath"}},
      {"start_trialhandler", {"pid", "clienthost", "name"}},
  };
  for (const auto& h : helps) {
    const Conductor::RequestEntry* e = Conductor::requests().find(h.request);
    ASSERT_NE(e, nullptr) << h.request;
    EXPECT_EQ(mandatory_keys(e->help), h.mandatory) << e->help;
  }
}

// ---------------------------------------------------------------- core details

TEST_F(HandlerRequests, UnnamedSectionsTrialParents) {
  const DocNodePtr subtest = open(Parent::Subtest);
  // A trial handler in a subtest goes to the subtest's own list.
  req("start_trialhandler", who("2", {{"name", Value()}}));
  EXPECT_EQ(cur("2")->text_form(), "InfraHandlerSection(tag='trialHandler', name='noname')");
  req("stop_trialhandler", who("2"));
  EXPECT_EQ(subtest->list_field("trialhandlers").size(), 1u);
  EXPECT_TRUE(subtest->get_parent()->list_field("trialhandlers").empty());
  // Sought by the name given, the unnamed section does not refuse another one.
  req("start_trialhandler", who("2", {{"name", ""}}));
  req("stop_trialhandler", who("2"));
  EXPECT_EQ(subtest->list_field("trialhandlers").size(), 2u);
  // In a testcase, to the testcase's list, through the testcase's lookup,
  // which the logging wrapper notes.
  req("stop_subtest", who("1"));
  const DocNodePtr testcase = cur("1");
  records_->records.clear();
  req("start_trialhandler", who("2", {{"name", "noname"}}));
  EXPECT_TRUE(logged(LogLevel::Debug, "get_infrahandler called"));
  EXPECT_EQ(cur("2")->get_parent(), testcase);
  EXPECT_EQ(testcase->list_field("trialhandlers"), List{cur("2")});
}

TEST_F(HandlerRequests, StopWithoutTagClosesAnyHandlerSection) {
  const DocNodePtr script = open(Parent::Script);
  req("start_posttesthandler", who("2", {{"name", "p"}}));
  const DocNodePtr section = cur("2");
  EXPECT_TRUE(c_->_stop_infrahandlersection(kHost, "2").is_none());
  EXPECT_TRUE(section->isstopped());
  EXPECT_EQ(cur("2"), script);
  EXPECT_TRUE(logged(LogLevel::Debug, "_stop_infrahandlersection called by ('testhost', '2')"));
}

// ---------------------------------------------------------------- lxhandlers

TEST_F(HandlerRequests, DeclarationsOfATestScript) {
  const auto script = std::dynamic_pointer_cast<TestScript>(open(Parent::Script));
  const List& declared = script->initinfo()->lxhandlers();
  EXPECT_TRUE(req("add_testscript_lxhandler", who("2", {{"name", "dump"}, {"criteria", "fail"}})).is_none());
  req("add_testscript_lxhandler", who("2", {{"name", "dump"}, {"criteria", "error"}, {"type", "section"}}));
  ASSERT_EQ(declared.size(), 2u);
  EXPECT_EQ(declared[0].as_element()->get("type"), Value("testcase"));
  EXPECT_EQ(declared[1].as_element()->get("type"), Value("section"));
  EXPECT_EQ(declared[1].as_element()->get("criteria"), Value("error"));
  // The type is checked exactly; nothing is declared then, in either mode.
  for (const char* type : {"Section", "subtest"})
    EXPECT_THROW(
        req("add_testscript_lxhandler", who("2", {{"name", "d"}, {"criteria", "c"}, {"type", type}})),
        InvalidOptionError);
  EXPECT_THROW(req("add_testscript_lxhandler", who("2", {{"name", "d"}})), MissingArgError);
  EXPECT_EQ(declared.size(), 2u);
  EXPECT_EQ(stack_size(), 3);

  // Only in a test script; a refusal closes nothing, also in strict mode.
  req("start_testcase", who("2", {{"tcid", "tc9"}, {"logfilepath", path("tc.log")}}));
  EXPECT_EQ(error_of([&] {
              req("add_testscript_lxhandler", who("2", {{"name", "d"}, {"criteria", "c"}}));
            }),
            "In process 2 on testhost: INVALID_OPERATION. Cannot 'add testscript lxhandler' in "
            "Testcase(id=tc9).");
  EXPECT_EQ(stack_size(), 4);
  lenient();
  EXPECT_TRUE(req("add_testscript_lxhandler", who("2", {{"name", "d"}, {"criteria", "c"}})).is_none());
  EXPECT_EQ(declared.size(), 2u);
}

TEST_F(HandlerRequests, LxhandlerRunsInTestsAndSections) {
  const DocNodePtr subtest = open(Parent::Subtest);
  const DocNodePtr testcase = subtest->get_parent();
  req("stop_subtest", who("1"));
  auto section = std::make_shared<Stanza>("section");
  auto common = std::make_shared<Stanza>("commonSetup");
  for (const DocNodePtr& parent : {testcase, subtest, DocNodePtr(section), DocNodePtr(common)}) {
    SCOPED_TRACE(parent->text_form());
    c_->_push_context(parent, kHost, "2");
    const std::int64_t before = stack_size();
    EXPECT_TRUE(req("start_lxhandler", who("2", {{"name", "collect"}})).is_none());
    const DocNodePtr run = cur("2");
    ASSERT_TRUE(std::dynamic_pointer_cast<LXHandler>(run));
    EXPECT_EQ(run->get("name"), Value("collect"));
    EXPECT_EQ(run->get("condition"), Value(""));
    EXPECT_EQ(run->get_parent(), parent);
    EXPECT_TRUE(run->isstarted());
    EXPECT_EQ(parent->list_field("lxhandlers").back(), Value(run));
    EXPECT_EQ(stack_size(), before + 1);
    EXPECT_TRUE(req("stop_lxhandler", who("2", {{"result", Mapping{{"value", "passed"}}}})).is_none());
    EXPECT_TRUE(run->isstopped());
    EXPECT_EQ(stack_size(), before);
    c_->_pop_context(kHost, "2");
  }
  req("start_lxhandler", who("2", {{"name", "again"}, {"condition", "fail|error"}}));
  EXPECT_EQ(testcase->list_field("lxhandlers").size(), 2u);
  EXPECT_EQ(cur("2")->get("condition"), Value("fail|error"));

  // Runs do not nest, and open nowhere else; the stop wants a run.
  lenient();
  const std::string lx = "<class 'oxbench.relvo.handlers.LXHandler'>";
  const DocNodePtr run = cur("2");
  EXPECT_TRUE(req("start_lxhandler", who("2", {{"name", "inner"}})).is_none());
  EXPECT_TRUE(
      logged(LogLevel::Warning, "INVALID_START_REQUEST. Cannot start " + lx + " context inside LXHandler."));
  EXPECT_EQ(cur("2"), run);
  req("stop_lxhandler", who("2"));
  EXPECT_TRUE(req("stop_lxhandler", who("2")).is_none());
  EXPECT_TRUE(logged(LogLevel::Warning, "INVALID_STOP_REQUEST. Received stop request for " + lx +
                                            " in a Testcase(id=tc1) context."));
  EXPECT_EQ(cur("2"), testcase);
  req("stop_testcase", who("1"));
  EXPECT_TRUE(req("start_lxhandler", who("2", {{"name", "x"}})).is_none());
  EXPECT_TRUE(
      logged(LogLevel::Warning, "INVALID_START_REQUEST. Cannot start " + lx + " context inside TestScript."));
  EXPECT_EQ(stack_size(), 3);
}

// ---------------------------------------------------------------- clean

TEST_F(HandlerRequests, OneCleanPerSuite) {
  const std::string refusal =
      "INVALID_START_REQUEST. Cannot start <class 'oxbench.relvo.clean.Clean'> context ";
  const std::string already = "Clean already exists. Only 1 clean is permitted.";
  open(Parent::None);
  lenient();
  // No current context, then the batch run: refused without the record.
  EXPECT_TRUE(req("start_clean", who("2")).is_none());
  EXPECT_TRUE(logged(LogLevel::Warning, refusal + "inside None."));
  req("start_testsuite",
      who("1", {{"name", "job"}, {"submitter", "s"}, {"user", "u"}, {"archivefile", "a"}}));
  req("start_batchrun", who("1"));
  EXPECT_TRUE(req("start_clean", who("2")).is_none());
  EXPECT_TRUE(logged(LogLevel::Warning, refusal + "inside BatchRun."));
  EXPECT_FALSE(logged(LogLevel::Debug, already));
  EXPECT_FALSE(suite()->clean());
  req("stop_batchrun", who("1"));

  // In the suite: stored, started and pushed; no log slice, no parent link.
  EXPECT_THROW(req("start_clean", who("2", {{"logfilepath", 3}})), TypeMismatchError);
  EXPECT_TRUE(req("start_clean", who("2", {{"logfilepath", path("clean.log")}})).is_none());
  const DocNodePtr clean = suite()->clean();
  ASSERT_TRUE(std::dynamic_pointer_cast<Clean>(clean));
  EXPECT_EQ(cur("2"), clean);
  EXPECT_TRUE(clean->isstarted());
  EXPECT_EQ(clean->get_parent(), nullptr);
  EXPECT_EQ(clean->get_logfilepath(), "");

  // A second one is refused with the record, while open and once stopped.
  records_->records.clear();
  EXPECT_TRUE(req("start_clean", who("2")).is_none());
  EXPECT_TRUE(logged(LogLevel::Debug, already));
  EXPECT_TRUE(logged(LogLevel::Warning, refusal + "inside Clean."));
  EXPECT_TRUE(req("stop_clean", who("2")).is_none());
  EXPECT_TRUE(clean->isstopped());
  EXPECT_EQ(cur("2"), suite());
  EXPECT_EQ(suite()->clean(), clean);
  c_->set_mode(Mapping{{"mode", "strict"}});
  records_->records.clear();
  EXPECT_EQ(error_of([&] { req("start_clean", who("2")); }),
            "In process 2 on testhost: " + refusal + "inside TestSuite.");
  EXPECT_TRUE(logged(LogLevel::Debug, already));
  EXPECT_EQ(suite()->clean(), clean);
  EXPECT_EQ(stack_size(), 1);
}

TEST_F(HandlerRequests, CleanStopWantsTheCleanSection) {
  const DocNodePtr testcase = open(Parent::Testcase);
  lenient();
  EXPECT_TRUE(req("stop_clean", who("2")).is_none());
  EXPECT_TRUE(
      logged(LogLevel::Warning,
             "INVALID_STOP_REQUEST. Received stop request for <class 'oxbench.relvo.clean.Clean'> in a "
             "Testcase(id=tc1) context."));
  EXPECT_EQ(cur("2"), testcase);
  EXPECT_FALSE(testcase->isstopped());
}

}  // namespace
}  // namespace relvo
