// Construction, modes, request table and dispatch of the Conductor, in process.
#include <gtest/gtest.h>
#include <xmlrpc-c/xml.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "conductor/conductor.hpp"
#include "conductor/xmlrpc_dispatch.hpp"
#include "conductor_support.hpp"
#include "core/xmlrpc_value.hpp"
#include "exceptions/aux_faults.hpp"
#include "exceptions/fault_catalog.hpp"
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
  EXPECT_EQ(c._logfile, logsdir_ + "/a/b/relvo.log");
  EXPECT_EQ(c._log->name(), "oxbench.relvo.conductor");
  EXPECT_EQ(c._port(), 0);
  EXPECT_EQ(c._hostname, "127.0.0.1");
  EXPECT_EQ(c._strictness, Conductor::Mode::Strict);
  EXPECT_FALSE(c._unittest);
  EXPECT_FALSE(c._isserverstarted);
  EXPECT_FALSE(c._svr_process.has_value());
  EXPECT_TRUE(c._clients.is_empty());
  ASSERT_NE(c._relvo, nullptr);
  EXPECT_NE(c._relvo->testsuite(), nullptr);

  Logger& report = Logger::get("oxbench.relvo");
  EXPECT_FALSE(report.propagate());
  EXPECT_EQ(report.level(), LogLevel::Debug);
  EXPECT_NE(read_file(c._logfile).find(" - oxbench.relvo.conductor - INFO - Conductor logger initialized\n"),
            std::string::npos);

  ASSERT_EQ(c._hierarchy.size(), 8u);
  EXPECT_EQ(c._hierarchy[0], "");
  EXPECT_EQ(c._hierarchy[1], "TestSuite");
  EXPECT_EQ(c._hierarchy[7], "Clause");

  EXPECT_EQ(c._error_msgs.keys(),
            (std::vector<std::string>{"invalid_stop_request", "invalid_start_request", "duplicate_id", "no_initinfo",
                                      "no_runinfo", "duplicate_infrahandler", "invalid_operation"}));
  EXPECT_EQ(c._error_msgs.at("duplicate_infrahandler").as_text(),
            "DUPLICATE_INFRAHANDLER. A(n) %s InfraHandlerSection named '%s' already exists in %s. ");
  EXPECT_EQ(c._error_msgs.at("invalid_operation").as_text(), "INVALID_OPERATION. Cannot '%s' in %s.");
}

TEST_F(ConductorTest, VerboseBannerAndExistingDirectoryAndGivenPort) {
  std::filesystem::create_directories(logsdir_);
  ::testing::internal::CaptureStdout();
  Conductor c(logsdir_, "relvo.log", true, "localhost", 5000);
  std::string stars(80, '*');
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), stars + "\nStarting Conductor...\n" + stars + "\n");
  EXPECT_EQ(c._port(), 5000);
  EXPECT_EQ(c.host(), "localhost");
  EXPECT_TRUE(c._clients.verbose);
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
    c._strictness = Conductor::Mode::Lenient + Conductor::Mode::Strict + 5;
    // clienthost and pid are ignored: no client is registered.
    EXPECT_TRUE(c.call("set_mode", {Mapping{{"mode", k.mode}, {"clienthost", "h"}, {"pid", "1"}}}).is_none());
    EXPECT_EQ(c._strictness, k.expected) << str(k.mode);
  }
  c.set_mode({Mapping{{"mode", "lenient"}}});
  c.set_mode({Mapping{{"mode", "strict"}}});
  EXPECT_EQ(c._strictness, Conductor::Mode::Strict);
}

TEST_F(ConductorTest, SetModeFailuresKeepTheMode) {
  Conductor c(logsdir_, "relvo.log");
  c.set_mode({Mapping{{"mode", "lenient"}}});
  EXPECT_THROW(c.set_mode({Mapping{}}), MissingArgError);
  EXPECT_THROW(c.set_mode({Mapping{{"mode", 1}}}), TypeMismatchError);
  EXPECT_THROW(c.set_mode({Value("lenient")}), RequestArgumentError);
  EXPECT_THROW(c.set_mode({}), RequestArgumentError);
  EXPECT_THROW(c.set_mode({Mapping{{"mode", Value()}}}), std::exception);
  EXPECT_EQ(c._strictness, Conductor::Mode::Lenient);
}

TEST(ConductorRequests, TableOffersNoLifecycleOrPrivateNames) {
  const auto& table = Conductor::requests();
  EXPECT_NE(table.find("test_connection"), nullptr);
  EXPECT_NE(table.find("set_mode"), nullptr);
  for (const char* hidden : {"start_server", "run_server", "terminate_server", "port", "host", "pid", "Mode"})
    EXPECT_EQ(table.find(hidden), nullptr) << hidden;
  for (const auto& e : table.entries()) EXPECT_NE(e.name.front(), '_') << e.name;
  Conductor::RequestTable t;
  EXPECT_THROW(t.add("_port", &Conductor::test_connection, Conductor::Wrap::None), std::logic_error);
  t.add("x", &Conductor::test_connection, Conductor::Wrap::None);
  EXPECT_THROW(t.add("x", &Conductor::test_connection, Conductor::Wrap::None), std::logic_error);
}

// Runs one call through the endpoint's dispatch over `table`; the call is
// written and the answer read by the xmlrpc-c client's codec.
xmlrpc_c::rpcOutcome dispatch(Conductor& c, const RequestTableOf& table, const std::string& method,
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
  Conductor::RequestTable table;
  table.add("relvo_fault", [](Conductor&, const List&) -> Value { throw UnknownClientError("h", 5); },
            Conductor::Wrap::LogIt);
  table.add("plain_error", [](Conductor&, const List&) -> Value { throw std::out_of_range("no such key"); },
            Conductor::Wrap::None);
  table.add("validation", [](Conductor&, const List&) -> Value { throw MissingArgError("mode"); },
            Conductor::Wrap::None);
  table.add("unknown", [](Conductor&, const List&) -> Value { throw 42; }, Conductor::Wrap::None);
  table.add("echo", [](Conductor&, const List& p) { return Value(p); }, Conductor::Wrap::LogIt);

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
