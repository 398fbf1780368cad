// The setters, run-info entries, checkpoints, the suite's abort, the
// unit-test switch and the client-tree dump of a Conductor, in process.
#include <gtest/gtest.h>

#include <string>

#include "exceptions/aux_faults.hpp"
#include "handlers.hpp"
#include "initinfo/initinfo.hpp"
#include "results_fixture.hpp"
#include "runinfo/runinfo.hpp"
#include "testscript/stanza.hpp"
#include "testscript/trial.hpp"

namespace relvo {
namespace {

using testing::kHost;
using testing::error_of;
using testing::ResultRequests;
using testing::who;

// The name by which refusals print the testcase that open_testcase opens; the expected messages
// below are built from it.
const char* const kTestcase = "Testcase(id=tc1)";

// The refusal text that client `pid` receives in strict mode.
std::string refused(const char* pid, const std::string& message) {
  return std::string("In process ") + pid + " on testhost: " + message;
}
// Builds the expected text for a context that has no init info; `ctx` is the context as it is
// printed, and is "None" when the client has no context.
std::string no_initinfo(const char* ctx) {
  return std::string("NO_INITINFO. The current context ") + ctx + " does not have initinfo section.";
}
// Callers pass the operation with spaces around it, so " set attribute " and "BatchRun" give
// "INVALID_OPERATION. Cannot ' set attribute ' in BatchRun.".
std::string invalid_operation(const char* operation, const std::string& ctx) {
  return std::string("INVALID_OPERATION. Cannot '") + operation + "' in " + ctx + ".";
}

// set_ancestor_initinfo climbs `generations` levels up from client 2's testcase. In the table, -1
// and 0 both stay on the testcase, 1 reaches the script, 3 reaches the suite, 2 and 4 are refused,
// and 5 or more throw StopIteration.
TEST_F(ResultRequests, AncestorInitInfoOverGenerations) {
  open_script();
  open_testcase();
  // Kept so that, after each case, the testcase's own init info can be checked for the values.
  auto testcase = std::dynamic_pointer_cast<Trial>(cur("2"));
  struct Case {
    int generations;
    const char* sets;     // whose init info takes the values, or null
    const char* refusal;  // the refusal's message, or null
    const char* error;    // the plain error's text, or null
  };
  // Both 5 and 6 give the same text, which names level 4 as the highest level.
  const std::string climb = "Object: testcase doesn't have parent on this level, max level reached: 4";
  const Case cases[] = {
      {-1, "testcase", nullptr, nullptr},
      {0, "testcase", nullptr, nullptr},
      {1, "test script", nullptr, nullptr},
      {2, nullptr, "batch run", nullptr},  // a batch run has no init info
      {3, "test suite", nullptr, nullptr},
      {4, nullptr, "none", nullptr},  // past the suite, on no element
      {5, nullptr, nullptr, climb.c_str()},
      {6, nullptr, nullptr, climb.c_str()},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.generations);
    // The values carry the count, such as "p3" and "b3", so a value that an earlier case stored
    // never matches a later case's value.
    const std::string pargs = "p" + std::to_string(k.generations);
    const std::string testbed = "b" + std::to_string(k.generations);
    Mapping args = who("2", {{"generations", k.generations}, {"pargs", pargs}, {"testbed", testbed}});
    if (k.sets) {
      EXPECT_TRUE(req("set_ancestor_initinfo", args).is_none());
    } else if (k.refusal) {
      EXPECT_EQ(error_of([&] { req("set_ancestor_initinfo", args); }),
                refused("2", no_initinfo(kTestcase)));
    } else {
      // Past the top of the climb the error is a plain StopIteration and not a strict-mode
      // refusal.
      try {
        req("set_ancestor_initinfo", args);
        ADD_FAILURE() << "no error";
      } catch (const StopIteration& e) {
        EXPECT_EQ(std::string(e.what()), k.error);
      }
    }
    // An empty `s` makes all three checks below expect that no element holds this case's value.
    const std::string s = k.sets ? k.sets : "";
    EXPECT_EQ(testcase->initinfo()->get("pargs") == Value(pargs), s == "testcase");
    EXPECT_EQ(script()->initinfo()->get("pargs") == Value(pargs), s == "test script");
    // The suite is checked through "testbed", not "pargs".
    EXPECT_EQ(suite()->initinfo()->get("testbed") == Value(testbed), s == "test suite");
  }
  // A count that is no integer fails before the climb; no context at all fails too.
  EXPECT_THROW(req("set_ancestor_initinfo", who("2", {{"generations", "1"}})), NamedArgsError);
  // A new Conductor has no suite, so client "1" is registered with no context. Without
  // "generations" the request throws NoCurrentContextError; with 0 it is refused, and the refusal
  // names the context "None".
  c_ = std::make_unique<Conductor>(logsdir_, "relvo.log");
  reg("1");
  EXPECT_THROW(req("set_ancestor_initinfo", who("1")), NoCurrentContextError);
  EXPECT_EQ(error_of([&] {
              req("set_ancestor_initinfo", who("1", {{"generations", 0}}));
            }),
            refused("1", no_initinfo("None")));
}

TEST_F(ResultRequests, AttributesGoToTheContextsOwnSetter) {
  open_script();
  open_testcase();
  open_section();
  req("set_attribute", who("2", {{"description", "about sec1"}}));
  EXPECT_EQ(str(cur("2")->read("description")), "about sec1");
  // Rows are checked in table order, before the context is looked up.
  try {
    req("set_attribute", {{"postEnclosures", "a.txt"}, {"clienthost", kHost}});
    ADD_FAILURE() << "no error";
  } catch (const TypeMismatchError& e) {
    EXPECT_NE(std::string(e.what()).find("postEnclosures"), std::string::npos) << e.what();
  }
  // Contexts without a setter are refused: the batch run, a handler section.
  EXPECT_EQ(error_of([&] {
              req("set_attribute", who("1", {{"archivefile", "x"}}));
            }),
            refused("1", invalid_operation(" set attribute ", "BatchRun")));
  // The handler section goes onto client 2's stack above the section and prints with the name
  // 'noname' in the refusal.
  push("2", std::make_shared<InfraHandlerSection>(Value("pretestHandler")));
  EXPECT_EQ(error_of([&] { req("set_attribute", who("2")); }),
            refused("2", invalid_operation(" set attribute ",
                                           "InfraHandlerSection(tag='pretestHandler', name='noname')")));
  // In lenient mode a refusal answers none after its warning.
  req("set_mode", {{"mode", "lenient"}});
  // The count is taken first so that exactly one new warning can be checked for.
  const std::size_t warned = warnings().size();
  EXPECT_TRUE(req("set_attribute", who("2")).is_none());
  EXPECT_EQ(warnings().size(), warned + 1);
}

TEST_F(ResultRequests, InitInfoOfTheCurrentContext) {
  open_script();
  open_testcase();
  req("set_initinfo", who("2", {{"pargs", "-x"}}));
  EXPECT_EQ(str(std::dynamic_pointer_cast<Trial>(cur("2"))->initinfo()->get("pargs")), "-x");
  // A plain section Stanza has no init info, so the same request is now refused.
  open_section();
  EXPECT_EQ(error_of([&] { req("set_initinfo", who("2")); }),
            refused("2", no_initinfo("Stanza(tag='section', name='sec1')")));
  // A handler section has init info that takes no values: an error, no refusal.
  push("2", std::make_shared<InfraHandlerSection>(Value("trialHandler")));
  // The InvalidOperationError handler comes before the std::runtime_error one, so a refusal fails
  // the test as a refusal and is not checked as the error text.
  try {
    req("set_initinfo", who("2", {{"pargs", "-y"}}));
    ADD_FAILURE() << "no error";
  } catch (const InvalidOperationError&) {
    ADD_FAILURE() << "refused";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "InfraHandlerInitInfo takes no named values");
  }
}

// The mended run information of a handler run inside a section: made by the
// first call and filled by every later one.
TEST_F(ResultRequests, HandlerRunInSectionKeepsRunInfo) {
  open_script();
  open_testcase();
  // A handler directly under the testcase takes pause, unpause and set_runinfo. Each answers none,
  // stores nothing and adds no warning.
  auto in_testcase = push("2", std::make_shared<LXHandler>());
  const std::size_t warned = warnings().size();
  EXPECT_TRUE(req("pause", who("2", {{"condition", "c"}, {"pausefile", "/p"}})).is_none());
  EXPECT_TRUE(req("unpause", who("2")).is_none());
  EXPECT_TRUE(req("set_runinfo", who("2", {{"comment", "dropped"}})).is_none());
  EXPECT_TRUE(in_testcase->get("runinfo").is_none());
  EXPECT_EQ(warnings().size(), warned);
  req("stop_lxhandler", who("2"));

  open_section();
  auto handler = push("2", std::make_shared<LXHandler>());
  // The first set_runinfo in a section creates the handler's "runinfo" child, even with no values.
  req("set_runinfo", who("2"));
  auto runinfo = handler->child_as<RunInfo>("runinfo");
  ASSERT_NE(runinfo, nullptr);
  req("set_runinfo", who("2", {{"comment", "first"}}));
  req("set_runinfo", who("2", {{"diag", "second"}}));
  req("pause", who("2", {{"condition", "c"}, {"pausefile", "/p"}}));
  req("unpause", who("2"));
  // The same RunInfo object is still there, so the later calls added to it rather than replacing
  // it.
  EXPECT_EQ(handler->child_as<RunInfo>("runinfo"), runinfo);
  EXPECT_EQ(repr(Value(runinfo->comment_items())), "['first']");
  EXPECT_EQ(repr(Value(runinfo->diag_items())), "['second']");
  ASSERT_EQ(runinfo->pauses().size(), 1u);
  EXPECT_TRUE(runinfo->pauses().front().as_element()->isstopped());  // the unpause ended it
}

TEST_F(ResultRequests, RunInfoEntriesGoToTheContextsRunInfo) {
  // Only client "1" exists and no suite is open, so both requests below are refused against the
  // context "None".
  reg("1");
  // Before the suite: no context, so no run information.
  EXPECT_EQ(error_of([&] {
              req("abort", who("1", {{"condition", "c"}, {"abortfile", "/a"}}));
            }),
            refused("1", invalid_operation(" abort ", "None")));
  EXPECT_EQ(error_of([&] { req("set_runinfo", who("1")); }),
            refused("1", "NO_RUNINFO. The current context None does not have runinfo section."));
  open_script();
  // Once the script is open, client 1's context is the batch run, so the abort lands in the batch
  // run's run info.
  req("abort", who("1", {{"condition", "c"}, {"abortfile", "/a"}}));
  EXPECT_EQ(suite()->batchrun()->child_as<RunInfo>("runinfo")->aborts().size(), 1u);

  open_testcase();
  req("add_customtag", who("2", {{"name", "n"}, {"value", "v"}}));
  const auto& tags = std::dynamic_pointer_cast<Trial>(cur("2"))->runinfo()->customtags();
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(str(tags.front().as_element()->get_attrs()->get("name")), "n");
  // Rows in table order: the missing value is named before the missing pid.
  try {
    // This request lacks both the value and the pid. The error names 'value'.
    req("add_customtag", {{"name", "n"}, {"clienthost", kHost}});
    ADD_FAILURE() << "no error";
  } catch (const MissingArgError& e) {
    EXPECT_EQ(std::string(e.what()), "MissingArgError('value'): Argument value not provided");
  }

  open_section();
  // The pause stays open (not stopped) until unpause stops it; the comment in between leaves it
  // open.
  req("pause", who("2", {{"condition", "c"}, {"pausefile", "/p"}}));
  req("set_runinfo", who("2", {{"comment", "x"}}));
  auto runinfo = std::dynamic_pointer_cast<Stanza>(cur("2"))->runinfo();
  ASSERT_EQ(runinfo->pauses().size(), 1u);
  EXPECT_FALSE(runinfo->pauses().front().as_element()->isstopped());
  req("unpause", who("2"));
  EXPECT_TRUE(runinfo->pauses().front().as_element()->isstopped());
  EXPECT_EQ(runinfo->comment_items().size(), 1u);
}

TEST_F(ResultRequests, CheckpointsInSectionsOnly) {
  open_script();
  open_section("2", "commonSetup");
  // A commonSetup section takes checkpoints, just as an ordinary section does.
  req("add_checkpoint", who("2", {{"name", "cp"}, {"result", "Pass"}}));
  req("stop_commonsetup", who("2"));
  open_testcase();
  EXPECT_EQ(error_of([&] {
              req("add_checkpoint", who("2", {{"name", "cp"}, {"result", "Pass"}}));
            }),
            refused("2", invalid_operation(" add checkpoint ", kTestcase)));
  open_section();
  req("add_checkpoint", who("2", {{"name", "cp"}, {"result", "Pass"}}));
  // A repeated name adds a second checkpoint and does not replace the first.
  req("add_checkpoint", who("2", {{"name", "cp"}, {"result", "Fail"}}));
  const List& checkpoints = std::dynamic_pointer_cast<Stanza>(cur("2"))->checkpoints();
  ASSERT_EQ(checkpoints.size(), 2u);
  EXPECT_EQ(str(checkpoints[1].as_element()->get("result")), "Fail");
  for (const Value& cp : checkpoints) {
    // Each checkpoint has exactly the fields name and result, in that order.
    EXPECT_EQ(cp.as_element()->fields().keys(), (std::vector<std::string>{"name", "result"}));
  }
  // A mapping as the result is rejected here, although stop_stanza accepts one.
  EXPECT_THROW(req("add_checkpoint", who("2", {{"name", "cp"}, {"result", Mapping{{"value", "x"}}}})),
               TypeMismatchError);
}

TEST_F(ResultRequests, SuiteOnlySetters) {
  open_suite(false);
  req("abort_testsuite", who("1"));
  EXPECT_NE(suite()->child_as<DocNode>("abort"), nullptr);
  // A second abort_testsuite replaces the values of the suite's "abort" child; "type" is read back
  // as the string "15".
  req("abort_testsuite", who("1", {{"time", "12:00"}, {"type", "15"}}));
  EXPECT_EQ(str(suite()->child_as<DocNode>("abort")->get("type")), "15");
  req("set_zel", who("1", {{"path", "/zel"}, {"version", "1.2"}}));
  EXPECT_EQ(str(suite()->initinfo()->zel()->get("path")), "/zel");
  req("add_zel_packages", who("1", {{"packages", List{List{"p", "1"}, List{"q", "2"}}}}));
  EXPECT_EQ(suite()->initinfo()->zel()->packages().size(), 2u);
  EXPECT_THROW(req("add_zel_packages", who("1")), MissingArgError);
  EXPECT_THROW(req("add_zel_packages", who("1", {{"packages", Mapping{}}})), TypeMismatchError);
  // Client 1 is still at the suite, so its summary goes to the suite. Client 2's summary, set
  // after its script starts, goes to the script.
  req("set_summary", who("1", {{"passed", 7}}));
  EXPECT_EQ(suite()->summary()->get_count("passed"), 7);

  req("start_batchrun", who("1"));
  reg("2", "1");
  req("start_testscript", who("2", {{"logfilepath", log_path()}}));
  req("set_summary", who("2", {{"failed", 3}}));
  EXPECT_EQ(script()->summary()->get_count("failed"), 3);
  struct Refused {
    const char* request;
    Mapping args;
    const char* pid;
    const char* operation;
    std::string ctx;
  };
  open_testcase();
  // After open_testcase, client 1 is at the batch run and client 2 is in the testcase, so all four
  // are refused. add_zel_packages is refused with the operation " set zel ".
  const Refused refusals[] = {
      {"abort_testsuite", {}, "1", " abort testsuite ", "BatchRun"},
      {"set_zel", {}, "2", " set zel ", kTestcase},
      {"add_zel_packages", {{"packages", List{}}}, "2", " set zel ", kTestcase},
      {"set_summary", {}, "2", " set summary ", kTestcase},
  };
  for (const Refused& r : refusals) {
    EXPECT_EQ(error_of([&] { req(r.request, who(r.pid, r.args)); }),
              refused(r.pid, invalid_operation(r.operation, r.ctx)))
        << r.request;
  }
}

TEST_F(ResultRequests, UnitTestSwitchIsServerWide) {
  open_script();
  // The switch must be a bool, and the pid must name a registered client.
  EXPECT_THROW(req("set_sectiontype", who("2", {{"unittest", "true"}})), TypeMismatchError);
  EXPECT_THROW(req("set_sectiontype", who("8", {{"unittest", true}})), UnknownClientError);
  EXPECT_FALSE(c_->unittest());
  // Client 1 sets the switch, yet it holds for the whole Conductor, as the count for client 2's
  // section shows.
  req("set_sectiontype", who("1", {{"unittest", true}}));
  EXPECT_TRUE(c_->unittest());
  // Client "2" counts its section now.
  open_testcase();
  open_section();
  req("stop_stanza", who("2", {{"result", Mapping{{"value", "aborted"}}}}));
  EXPECT_EQ(counts("aborted"), std::make_pair(std::int64_t{1}, std::int64_t{1}));
  req("set_sectiontype", who("2", {{"unittest", false}}));
  open_section("2", "sec2");
  req("stop_stanza", who("2", {{"result", Mapping{{"value", "aborted"}}}}));
  // The counts stay as they were after a second aborted section, so a section stopped with the
  // switch off is not counted.
  EXPECT_EQ(counts("aborted"), std::make_pair(std::int64_t{1}, std::int64_t{1}));
}

TEST_F(ResultRequests, ClientTreeDump) {
  auto dump = [&] {
    ::testing::internal::CaptureStdout();
    // print_client_tree takes exactly one argument, here a null Value. An empty argument list
    // throws RequestArgumentError.
    EXPECT_TRUE(c_->call("print_client_tree", {Value()}).is_none());
    return ::testing::internal::GetCapturedStdout();
  };
  EXPECT_EQ(dump(), "Empty ClientsTree\n");
  open_suite();
  reg("2", "1");
  EXPECT_EQ(dump(),
            "Client (testhost, 1, stack [TestSuite, BatchRun])\n\tClient (testhost, 2, stack [])\n\n");
  EXPECT_THROW(c_->call("print_client_tree", {}), RequestArgumentError);
}

}  // namespace
}  // namespace relvo
