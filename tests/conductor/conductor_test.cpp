// Construction, modes, request table and dispatch of the Conductor, in process.
#include <gtest/gtest.h>
#include <xmlrpc-c/xml.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "conductor/conductor.hpp"
#include "conductor/xmlrpc_dispatch.hpp"
#include "conductor_support.hpp"
#include "core/xmlrpc_value.hpp"
#include "exceptions/aux_faults.hpp"
#include "exceptions/fault_catalog.hpp"
#include "handlers.hpp"
#include "testscript/probe.hpp"
#include "testscript/result.hpp"
#include "testscript/stanza.hpp"
#include "testscript/trial.hpp"
#include "testsuite/clean.hpp"
#include "toplevel/named_args.hpp"
#include "toplevel/relvo_apex.hpp"

namespace relvo {
namespace {

using testing::ConductorTest;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(ConductorTest, ConstructionBuildsTheFieldsInOrder) {
  ::testing::internal::CaptureStdout();
  Conductor c(logsdir_ + "/a/b", "relvo.log");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  EXPECT_TRUE(std::filesystem::is_directory(logsdir_ + "/a/b"));
  EXPECT_EQ(c._port(), 0);
  EXPECT_EQ(c.host(), "127.0.0.1");
  EXPECT_EQ(c.strictness(), Conductor::Mode::Strict);
  EXPECT_FALSE(c.unittest());
  EXPECT_FALSE(c.server_started());
  EXPECT_FALSE(c.server_process().has_value());
  EXPECT_TRUE(c.clients().is_empty());
  ASSERT_NE(c.relvo(), nullptr);
  EXPECT_NE(c.relvo()->testsuite(), nullptr);

  // The report log is the log file in the logs directory; the conductor's
  // own logger writes there.
  Logger& report = Logger::get("oxbench.relvo");
  EXPECT_FALSE(report.propagate());
  EXPECT_EQ(report.level(), LogLevel::Debug);
  EXPECT_NE(read_file(logsdir_ + "/a/b/relvo.log")
                .find(" - oxbench.relvo.conductor - INFO - Conductor logger initialized\n"),
            std::string::npos);

  const auto& hierarchy = ranking();
  ASSERT_EQ(hierarchy.size(), 8u);
  EXPECT_EQ(hierarchy[0], std::nullopt);
  EXPECT_EQ(hierarchy[1], CtxKind::TestSuite);
  EXPECT_EQ(hierarchy[7], CtxKind::Clause);

  std::vector<std::string> keys;
  for (const Refusal& r : refusals()) keys.emplace_back(r.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"invalid_stop_request", "invalid_start_request", "duplicate_id",
                                            "no_initinfo", "no_runinfo", "duplicate_infrahandler",
                                            "invalid_operation"}));
  EXPECT_EQ(refusal(RefusalKind::DuplicateInfraHandler).text,
            "DUPLICATE_INFRAHANDLER. A(n) %s InfraHandlerSection named '%s' already exists in %s. ");
  EXPECT_EQ(refusal(RefusalKind::InvalidOperation).text, "INVALID_OPERATION. Cannot '%s' in %s.");
}

TEST_F(ConductorTest, VerboseBannerAndExistingDirectoryAndGivenPort) {
  std::filesystem::create_directories(logsdir_);
  ::testing::internal::CaptureStdout();
  Conductor c(logsdir_, "relvo.log", true, "localhost", 5000);
  std::string stars(80, '*');
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), stars + "\nStarting Conductor...\n" + stars + "\n");
  EXPECT_EQ(c._port(), 5000);
  EXPECT_EQ(c.host(), "localhost");
  EXPECT_TRUE(c.clients().verbose);
}

TEST_F(ConductorTest, EachConductorAddsATaskLogHandlerAndOwnPortInteger) {
  std::size_t before = Logger::get("oxbench.relvo").handlers().size();
  Conductor a(logsdir_, "a.log", false, "127.0.0.1", 1);
  Conductor b(logsdir_, "b.log", false, "127.0.0.1", 2);
  EXPECT_EQ(Logger::get("oxbench.relvo").handlers().size(), before + 2);
  a._port(7);
  EXPECT_EQ(b._port(), 2);
}

TEST_F(ConductorTest, SetModeTable) {
  struct Case {
    Value mode;
    int expected;
  };
  const Case cases[] = {
      {"lenient", Conductor::Mode::Lenient}, {"LENIENT", Conductor::Mode::Lenient},
      {"Lenient", Conductor::Mode::Lenient}, {"STRICT", Conductor::Mode::Strict},
      {"", Conductor::Mode::Strict},         {" lenient", Conductor::Mode::Strict},
      {"lenient ", Conductor::Mode::Strict}, {"other", Conductor::Mode::Strict},
  };
  Conductor c(logsdir_, "relvo.log");
  for (const Case& k : cases) {
    // Each case starts from the other mode.
    c.set_mode(Mapping{{"mode", k.expected == Conductor::Mode::Strict ? "lenient" : "strict"}});
    // clienthost and pid are ignored: no client is registered.
    EXPECT_TRUE(c.call("set_mode", {Mapping{{"mode", k.mode}, {"clienthost", "h"}, {"pid", "1"}}}).is_none());
    EXPECT_EQ(c.strictness(), k.expected) << str(k.mode);
  }
  c.set_mode(Mapping{{"mode", "lenient"}});
  c.set_mode(Mapping{{"mode", "strict"}});
  EXPECT_EQ(c.strictness(), Conductor::Mode::Strict);
}

TEST_F(ConductorTest, SetModeFailuresKeepTheMode) {
  Conductor c(logsdir_, "relvo.log");
  c.set_mode(Mapping{{"mode", "lenient"}});
  EXPECT_THROW(c.call("set_mode", {Mapping{}}), MissingArgError);
  EXPECT_THROW(c.call("set_mode", {Mapping{{"mode", 1}}}), TypeMismatchError);
  EXPECT_THROW(c.call("set_mode", {Value("lenient")}), NamedArgsError);
  EXPECT_THROW(c.call("set_mode", {}), RequestArgumentError);
  // A mode given as none is refused as a value of the wrong type, naming the key.
  try {
    c.call("set_mode", {Mapping{{"mode", Value()}}});
    ADD_FAILURE() << "no error";
  } catch (const TypeMismatchError& e) {
    EXPECT_EQ(e.message(), "Expecting <class 'str'>, Got <class 'NoneType'>, for mode");
  }
  EXPECT_EQ(c.strictness(), Conductor::Mode::Lenient);
}

TEST(ConductorRequests, TableOffersNoLifecycleOrPrivateNames) {
  const auto& table = Conductor::requests();
  EXPECT_NE(table.find("test_connection"), nullptr);
  EXPECT_NE(table.find("set_mode"), nullptr);
  for (const char* hidden : {"start_server", "run_server", "terminate_server", "port", "host", "pid", "Mode"})
    EXPECT_EQ(table.find(hidden), nullptr) << hidden;
  for (const auto& e : table.entries()) EXPECT_NE(e.name.front(), '_') << e.name;
  Conductor::RequestTable t;
  using Plain = Conductor::PlainRequest;
  EXPECT_THROW(t.add(Plain{"_port", &Conductor::test_connection, Conductor::Wrap::None, ""}), std::logic_error);
  t.add(Conductor::PlainRequest{"x", &Conductor::test_connection, Conductor::Wrap::None, ""});
  EXPECT_THROW(t.add(Conductor::MappingRequest{"x", &Conductor::set_mode, Conductor::Wrap::None, ""}),
               std::logic_error);
}

// The table checks a request's shape before the request runs, with one text
// per shape, and makes its help text and signature from the row.
TEST_F(ConductorTest, TableChecksShapesAndDescribesEachRequest) {
  Conductor c(logsdir_, "relvo.log");
  struct ShapeCase {
    const char* request;
    List params;
    const char* text;
  };
  const ShapeCase shapes[] = {
      {"set_mode", {}, "set_mode() takes exactly one argument, a mapping (0 given)"},
      {"start_testcase",
       {Mapping{}, Mapping{}},
       "start_testcase() takes exactly one argument, a mapping (2 given)"},
      {"register_client", {Value("h"), Value("1")},
       "register_client takes 4 values (clienthost, pid, parenthost, parentpid), 2 given"},
      {"stop_client", {Value("h")}, "stop_client takes 2 values (clienthost, pid), 1 given"},
      {"get_stack_size", {}, "get_stack_size takes 1 value, 0 given"},
      {"test_connection", {Value(1)}, "test_connection() takes no arguments (1 given)"},
  };
  for (const ShapeCase& k : shapes) {
    try {
      c.call(k.request, k.params);
      ADD_FAILURE() << k.request << ": no error";
    } catch (const RequestArgumentError& e) {
      EXPECT_STREQ(e.what(), k.text);
    }
  }
  // A parameter that should be a mapping fails as every such value does.
  try {
    c.call("set_mode", {Value("lenient")});
    ADD_FAILURE() << "no error";
  } catch (const NamedArgsError& e) {
    EXPECT_STREQ(e.what(), "the argument of set_mode() must be a mapping of named values, not <class 'str'>");
  }
  // Nothing ran: no client was registered by the refused call.
  EXPECT_TRUE(c.clients().is_empty());

  struct Described {
    const char* request;
    Conductor::Shape shape;
    const char* signature;
    const char* help_ends;
  };
  const Described described[] = {
      {"start_testcase", Conductor::Shape::Mapping, "n:S",
       "Opens a testcase. Takes one mapping of named values; "
       "mandatory keys: tcid, logfilepath, pid, clienthost."},
      // Keys read without a row are named as well.
      {"start_stride", Conductor::Shape::Mapping, "n:S",
       "mandatory keys: id, index, logfilepath, name, continue_, clienthost, pid."},
      {"stop_open_contexts", Conductor::Shape::Mapping, "n:S",
       "Takes one mapping of named values; no key is mandatory."},
      {"stop_commonverify", Conductor::Shape::Mapping, "n:S", "mandatory keys: pid, clienthost."},
      {"stop_trialhandler", Conductor::Shape::Mapping, "n:S", "mandatory keys: pid, clienthost."},
      {"register_client", Conductor::Shape::Values, "",
       "Takes 4 values: clienthost, pid, parenthost, parentpid."},
      {"get_stack_size", Conductor::Shape::Values, "i:S", "Takes 1 value."},
      {"test_connection", Conductor::Shape::None, "b:", "Answers true: the server is up. Takes no values."},
  };
  for (const Described& d : described) {
    SCOPED_TRACE(d.request);
    const Conductor::RequestEntry* e = Conductor::requests().find(d.request);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->shape, d.shape);
    EXPECT_EQ(e->signature, d.signature);
    const std::string ends = d.help_ends;
    ASSERT_GE(e->help.size(), ends.size()) << e->help;
    EXPECT_EQ(e->help.substr(e->help.size() - ends.size()), ends);
  }
}

// Every stop request that the context-kind table names is a request of the
// table taking one mapping; every tag belongs to one kind only; the tags whose
// result the clean-up sets first are the common sections'.
TEST(ContextKindTable, NamesRequestsOfTheTableAndTagsOnce) {
  const auto& table = Conductor::requests();
  std::vector<std::string> set_first;
  for (const char* tag :
       {"testsuite", "batchrun", "testscript", "testcase", "subtest", "section", "setup", "cleanup",
        "commonSetup", "commonVerify", "commonCleanup", "commonModify", "subSection", "step", "setupHandler",
        "prerunHandler", "postrunHandler", "reportHandler", "pretestHandler", "posttestHandler",
        "pretestcaseHandler", "posttestcaseHandler", "trialHandler", "lxhandler", "clean"}) {
    SCOPED_TRACE(tag);
    const TagStop* stop = stop_of_tag(tag);
    ASSERT_NE(stop, nullptr);
    const Conductor::RequestEntry* e = table.find(stop->request);
    ASSERT_NE(e, nullptr) << stop->request;
    EXPECT_EQ(e->shape, Conductor::Shape::Mapping);
    if (stop->result == CleanupResult::SetFirst) set_first.emplace_back(tag);
  }
  EXPECT_EQ(stop_of_tag("noSuchTag"), nullptr);
  std::vector<std::string> common = Stanza::common_section_tags;
  std::sort(common.begin(), common.end());
  std::sort(set_first.begin(), set_first.end());
  EXPECT_EQ(set_first, common);

  // How _stop_ctx closes each kind, the first kind in table order winning.
  struct Closing {
    DocNodePtr element;
    KindStop::By by;
    std::string_view request;
  };
  const Closing closings[] = {
      {std::make_shared<Trial>("t"), KindStop::Request, "stop_testcase"},
      {std::make_shared<Probe>("p"), KindStop::Request, "stop_subtest"},
      {std::make_shared<Stanza>("commonSetup"), KindStop::Request, "stop_stanza"},
      {std::make_shared<InfraHandlerSection>("trialHandler"), KindStop::HandlerCore, ""},
      {std::make_shared<Clean>(), KindStop::Request, "stop_clean"},
      {std::make_shared<Result>(), KindStop::Nothing, ""},
  };
  for (const Closing& k : closings) {
    SCOPED_TRACE(k.element->text_form());
    const KindStop stop = stop_of_element(*k.element);
    EXPECT_EQ(stop.by, k.by);
    EXPECT_EQ(stop.request, k.request);
    if (stop.by == KindStop::Request) {
      EXPECT_NE(table.find(stop.request), nullptr);
    }
  }
}

// Runs one call through the endpoint's dispatch over `table`; the call is
// written and the answer read by the xmlrpc-c client's codec.
xmlrpc_c::rpcOutcome dispatch(Conductor& c, const Conductor::RequestTable& table, const std::string& method,
                              const List& params) {
  xmlrpc_c::paramList pl;
  for (const Value& v : params) pl.add(to_xmlrpc(v));
  std::string call;
  xmlrpc_c::xml::generateCall(method, pl, &call);
  std::string answer = answer_call(c, call, table);
  xmlrpc_c::rpcOutcome outcome;
  xmlrpc_c::xml::parseResponse(answer, &outcome);
  return outcome;
}

TEST_F(ConductorTest, EveryFailureBecomesAFaultAndNilPassesBothWays) {
  Conductor c(logsdir_, "relvo.log");
  using Mapped = Conductor::MappingRequest;
  Conductor::RequestTable table;
  table.add(Mapped{"relvo_fault",
                   [](Conductor&, const Mapping&) -> Value { throw UnknownClientError("h", 5); },
                   Conductor::Wrap::LogIt, ""});
  table.add(Mapped{"plain_error",
                   [](Conductor&, const Mapping&) -> Value { throw std::out_of_range("no such key"); },
                   Conductor::Wrap::None, ""});
  table.add(Mapped{"validation", [](Conductor&, const Mapping&) -> Value { throw MissingArgError("mode"); },
                   Conductor::Wrap::None, ""});
  table.add(
      Mapped{"unknown", [](Conductor&, const Mapping&) -> Value { throw 42; }, Conductor::Wrap::None, ""});
  table.add(Conductor::ValuesRequest{"echo", [](Conductor&, const List& p) { return Value(p); },
                                     Conductor::Wrap::LogIt, "", {"a", "b"}});

  struct Case {
    std::string method;
    int code;
    std::string text;
  };
  const Case faults[] = {
      {"relvo_fault", 108, "Client (host: h, pid: 5) not registered with the server (or has been terminated)."},
      {"plain_error", 1, "out_of_range: no such key"},
      {"validation", 1, "MissingArgError('mode'): Argument mode not provided"},
      {"unknown", 1, "unknown error"},
  };
  for (const Case& k : faults) {
    auto outcome = dispatch(c, table, k.method, {Mapping{{"clienthost", "h"}, {"pid", "5"}}});
    ASSERT_FALSE(outcome.succeeded()) << k.method;
    EXPECT_EQ(outcome.getFault().getCode(), k.code) << k.method;
    EXPECT_EQ(outcome.getFault().getDescription(), k.text) << k.method;
  }
  EXPECT_TRUE(records_->contains("relvo_fault called by ('h', '5')"));
  EXPECT_TRUE(records_->contains("relvo_fault failed"));

  auto outcome = dispatch(c, table, "echo", {Value(), Mapping{{"a", Value()}}});
  ASSERT_TRUE(outcome.succeeded());
  Value back = from_xmlrpc(outcome.getResult());
  EXPECT_TRUE(back == Value(List{Value(), Mapping{{"a", Value()}}}));

  // A name that the table does not hold is a fault as well.
  EXPECT_FALSE(dispatch(c, table, "missing", {}).succeeded());
  EXPECT_FALSE(dispatch(c, Conductor::requests(), "test_connection", {Value(1)}).succeeded());
}

TEST_F(ConductorTest, LifecycleBeforeAnyStartFailsWithoutLogging) {
  Conductor c(logsdir_, "relvo.log");
  std::size_t logged = records_->records.size();
  std::size_t handlers = Logger::get("oxbench.relvo").handlers().size();
  EXPECT_THROW(c.pid(), std::logic_error);
  EXPECT_THROW(c.terminate_server(), std::logic_error);
  EXPECT_EQ(records_->records.size(), logged);
  EXPECT_EQ(Logger::get("oxbench.relvo").handlers().size(), handlers);
}

}  // namespace
}  // namespace relvo
