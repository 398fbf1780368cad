// The client library and the demo programs' shared frame: command lines,
// starting and waiting for programs, and requests against a real server
// (answers, member order and fault codes as they travel).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "client/demo.hpp"
#include "client/lxclient.hpp"
#include "core/pkgutils.hpp"
#include "conductor/conductor.hpp"

namespace relvo {
namespace {

// argv with a program name in front.
struct Argv {
  std::vector<std::string> args;
  std::vector<const char*> ptrs;
  // The program name goes first so that argv[0] is "prog", as in a real command line. Pointers are
  // taken only once args stops growing, because a later insert could reallocate and move the
  // strings. A closing nullptr ends the array, as argv requires.
  explicit Argv(std::vector<std::string> a) : args(std::move(a)) {
    args.insert(args.begin(), "prog");
    for (const auto& s : args) ptrs.push_back(s.c_str());
    ptrs.push_back(nullptr);
  }
  // Counts the program name but not the closing nullptr, so argc is one less than ptrs.size().
  int argc() const { return static_cast<int>(args.size()); }
  const char* const* argv() const { return ptrs.data(); }
};

TEST(LXClientCliTest, ReadsOnlyServerOptions) {
  struct Case {
    std::vector<std::string> args;
    int port;
    std::string servername;
  } cases[] = {
      {{"--port", "8123", "--servername", "build-host"}, 8123, "build-host"},
      {{"--port=8123", "--servername=::1"}, 8123, "::1"},
      {{"--port", "8123"}, 8123, "127.0.0.1"},
      // A child's whole command line: its own option, the server options, "&".
      {{"--tcid", "testcase2", "--port", "40001", "--servername", "127.0.0.1", "&"}, 40001, "127.0.0.1"},
      {{"-sid", "section1", "--port", "40001", "--servername", "h", "&", "--other", "x", "-z"}, 40001, "h"},
      {{"-t", "", "--port", "65535", "--help"}, 65535, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    Argv a(c.args);
    LXClient client = LXClient::create_from_cli(a.argc(), a.argv());
    EXPECT_EQ(client._serverport, c.port) << c.args[0];
    EXPECT_EQ(client._servername, c.servername) << c.args[0];
  }
  Argv v6({"--port", "1", "--servername", "::1"});
  EXPECT_EQ(LXClient::create_from_cli(v6.argc(), v6.argv()).url(), "http://[::1]:1/RPC2");
}

// No port, port 0, 65536, a non-number, or --port with nothing after it each raise the usage
// error. Since 65535 is accepted above, this pins the range to 1 through 65535.
TEST(LXClientCliTest, AMissingOrImpossiblePortIsRefused) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"--servername", "h"}, {"--port", "0"}, {"--port", "65536"}, {"--port", "abc"}, {"--port"}}) {
    Argv a(args);
    EXPECT_THROW(LXClient::create_from_cli(a.argc(), a.argv()), LXClientUsageError)
        << (args.empty() ? "(none)" : args.back());
  }
}

// own_id reads only the option it is handed, by its short or long name, spaced or joined by "=".
// An absent or empty value gives "". "-sid=" with nothing after the "=" stays "" rather than
// taking the next word.
TEST(DemoFrameTest, OwnIdFromEitherFormIgnoringTheRest) {
  const demo::OwnOption sid{"-sid", "--sectionid", "sectionid to be used by the section"};
  const demo::OwnOption tcid{"-t", "--tcid", "tcid to be used by the testcase"};
  struct Case {
    demo::OwnOption option;
    std::vector<std::string> args;
    std::string id;
  } cases[] = {
      {sid, {"-sid", "section1", "--port", "1", "--servername", "h", "&"}, "section1"},
      {sid, {"--sectionid", "section2", "--port", "1", "&"}, "section2"},
      {sid, {"-sid=section3"}, "section3"},
      {sid, {"--port", "1", "--servername", "h", "&"}, ""},
      {sid, {"-sid", "", "--port", "1"}, ""},
      {sid, {"--tcid", "x", "-t", "y"}, ""},  // another program's options
      {tcid, {"-t", "tc1", "-sid", "s"}, "tc1"},
      {tcid, {"--tcid", "testcase2", "--port", "1", "--servername", "h", "&"}, "testcase2"},
      {tcid, {"--tcid=", "--unknown"}, ""},
      {sid, {"-sid=", "x"}, ""},
  };
  for (const Case& c : cases) {
    Argv a(c.args);
    // args[1] is the first word after "prog", so it names the case in a failure message.
    EXPECT_EQ(demo::own_id(a.argc(), a.argv(), "demo", c.option), c.id) << a.args[1];
  }
  // The option without its value is a command line the program cannot run with.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"--port", "1", "--tcid"}, {"-t"}}) {
    Argv a(args);
    // With the option last and no value after it, own_id raises the usage error rather than
    // answering "".
    EXPECT_THROW(demo::own_id(a.argc(), a.argv(), "demo", tcid), LXClientUsageError) << args.back();
  }
}

TEST(DemoFrameTest, ChildCommandLine) {
  LXClient client(40001, "build-host");
  // The child runs from the server location plus its own name, with its own arguments next, then
  // this client's port and server name, and a closing "&".
  EXPECT_EQ(demo::child_command_line(client, "mockleaf", {"--subtcid", "subtest2"}),
            (std::vector<std::string>{Conductor::_serverlocation() + "mockleaf", "--subtcid", "subtest2",
                                      "--port", "40001", "--servername", "build-host", "&"}));
  // With no own arguments, six words remain: path, --port, 40001, --servername, build-host and
  // "&".
  EXPECT_EQ(demo::child_command_line(client, "mockroot", {}).size(), 6u);
  // The directory of the running program.
  EXPECT_TRUE(std::filesystem::exists(Conductor::_serverlocation() + "test_client"));
  // The location ends in "/", so appending a program name directly forms a valid path.
  EXPECT_EQ(Conductor::_serverlocation().back(), '/');
}

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array; the ASSERT
    // stops the test when no directory was made.
    char tmpl[] = "/tmp/relvo-client-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

using DemoProgramsTest = TempDirTest;

TEST_F(DemoProgramsTest, NoShellWaitedInStartOrder) {
  // "&" and a "$" reach the program as plain arguments: touch makes files of those names.
  pid_t slow = demo::start_program({"/bin/sh", "-c", "sleep 0.3; touch \"$0\"", dir_ + "/slow"});
  pid_t quick = demo::start_program({"/usr/bin/touch", dir_ + "/&", dir_ + "/$HOME"});
  // The sh child touches its $0 only after 0.3 s, so it ends after the quick one; wait_programs
  // must wait for both, not just the first to finish.
  demo::wait_programs({slow, quick});
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/slow"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/&"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/$HOME"));
  // Both were reaped.
  int status = 0;
  // waitpid on any child with WNOHANG answers -1 with ECHILD only when no child is left, so
  // neither program remains unreaped.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // A failing program is waited for like any other.
  demo::wait_programs({demo::start_program({"/bin/false"})});
  // A program that does not exist cannot be started.
  EXPECT_THROW(demo::start_program({dir_ + "/no-such-program"}), std::system_error);
}

TEST(DemoFrameTest, StepFailsOneUsageErrorTwo) {
  int steps = 0;
  // run_steps turns the outcome into an exit status: 0 when the step returns, and 1 when an
  // LXFault escapes, printed as "prog: request: fault code: text".
  EXPECT_EQ(demo::run_steps("prog", "Usage: prog", [&] { ++steps; }), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(demo::run_steps("prog", "Usage: prog", [&] { throw LXFault("start_testcase", 111, "refused"); }), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: start_testcase: fault 111: refused\n");
  EXPECT_EQ(steps, 1);
  // A command line it cannot run with: the reason, the usage and status 2.
  testing::internal::CaptureStderr();
  EXPECT_EQ(demo::run_steps("prog", "Usage: prog --port N", [] { throw LXClientUsageError("no port"); }), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: no port\nUsage: prog --port N\n");
}

// One server for the requests below.
class LXClientServerTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Each test gets its own server logging under its temp directory, and the client is pointed at
    // the port and host that start_server reports.
    server_ = std::make_unique<Conductor>(dir_ + "/logs", "relvo.log");
    Conductor::ServerTriple t = server_->start_server();
    client_ = std::make_unique<LXClient>(t.port, t.host);
  }
  void TearDown() override {
    // The server is stopped before the base TearDown removes the temp directory that holds its
    // logs.
    client_.reset();
    server_->terminate_server();
    server_.reset();
    TempDirTest::TearDown();
  }
  std::unique_ptr<Conductor> server_;
  std::unique_ptr<LXClient> client_;
};

// The fault that `call` raises.
template <class F>
LXFault fault_of(F&& call) {
  // Only LXFault is caught, so any other exception fails the test. When nothing is thrown, a
  // non-fatal failure is recorded and an empty fault with code 0 lets the caller's checks run on.
  try {
    call();
  } catch (const LXFault& f) {
    return f;
  }
  ADD_FAILURE() << "no fault";
  return LXFault("", 0, "");
}

TEST_F(LXClientServerTest, RequestsCarryCallerKeepOrder) {
  LXClient& c = *client_;
  EXPECT_EQ(c.test_connection(), Value(true));
  EXPECT_EQ(c.clienthost(), host_name());
  // The client names itself by this machine's host name and by this process's pid as text.
  EXPECT_EQ(c.pid(), std::to_string(getpid()));
  c.connect();
  c.start_testsuite({{"name", "job1"}, {"submitter", "s"}, {"user", "u"}, {"archivefile", "a.zip"}});
  c.start_batchrun();
  c.start_testscript({{"logfilepath", dir_ + "/script.log"}});
  c.start_testcase({{"tcid", "tc1"}, {"logfilepath", dir_ + "/script.log"}});
  c.set_result({{"result", Mapping{{"mode", "override"}, {"value", "Passed"}}}});
  // After connect and the four starts, the stack size reads 4.
  EXPECT_EQ(c.get_stack_size(), Value(4));
  // The result set as "Passed" in override mode reads back as "passed" here and as "PASSED" in the
  // report.
  EXPECT_EQ(c.get_tc_result({{"tcid", "tc1"}}), Value("passed"));
  c.stop_testcase();
  c.stop_testscript();

  // Struct members come back in the order the server wrote them, not sorted.
  Value digest = c.generate_script_report();
  // The first entry of batchrun carries a testcases list whose first entry describes tc1.
  const Mapping& testcase = digest.as_mapping()
                                .at("batchrun")
                                .as_list()
                                .at(0)
                                .as_mapping()
                                .at("testcases")
                                .as_list()
                                .at(0)
                                .as_mapping();
  EXPECT_EQ(testcase.keys(),
            (std::vector<std::string>{"name", "result", "sections", "logfile", "begin", "size"}));
  EXPECT_EQ(testcase.at("result"), Value("PASSED"));
}

TEST_F(LXClientServerTest, FaultsKeepTheirCodesAndTexts) {
  LXClient& c = *client_;
  // Not registered yet.
  LXFault unknown = fault_of([&] {
    c.start_testsuite({{"name", "j"}, {"submitter", "s"}, {"user", "u"}, {"archivefile", "a"}});
  });
  // The request name travels with the 108 fault, and its text names this client's host and pid.
  EXPECT_EQ(unknown.faultCode, 108);
  EXPECT_EQ(unknown.request, "start_testsuite");
  EXPECT_EQ(unknown.faultString, "Client (host: " + c.clienthost() + ", pid: " + c.pid() +
                                     ") not registered with the server (or has been terminated).");

  c.connect();
  LXFault refused = fault_of([&] { c.start_testcase({{"tcid", "tc1"}, {"logfilepath", "/tmp/x.log"}}); });
  EXPECT_EQ(refused.faultCode, 111);
  // rfind at position 0 checks only that the text starts with the caller's process and host.
  EXPECT_EQ(refused.faultString.rfind("In process " + c.pid() + " on " + c.clienthost() + ": ", 0), 0u)
      << refused.faultString;

  LXFault missing = fault_of([&] { c.request("no_such_request"); });
  // An unknown request name gets a code below 100, unlike the 108 and 111 above, and its text
  // names the request.
  EXPECT_LT(missing.faultCode, 100);
  EXPECT_NE(missing.faultString.find("no_such_request"), std::string::npos) << missing.faultString;

  // Without a server, the transport fails.
  LXClient nowhere(1, "127.0.0.1");
  // Nothing listens on port 1 here, so the call fails; any std::exception is accepted.
  EXPECT_THROW(nowhere.test_connection(), std::exception);
}

}  // namespace
}  // namespace relvo
