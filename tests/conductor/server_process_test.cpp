// The server process seen from the controlling process, in process: the wait
// of start_server with injected pauses and port reads, the start banner ahead
// of the port, restart, stop (and, under AddressSanitizer, the leak check of a
// stopped server), and the orphan check with an injected clock.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "conductor/conductor.hpp"
#include "conductor/orphan_check.hpp"
#include "conductor/xmlrpc_dispatch.hpp"
#include "conductor_support.hpp"
#include "core/stdout_writer.hpp"
#include "core/tree_memory.hpp"
#include "exceptions/fault_catalog.hpp"

namespace relvo {
namespace {

using testing::ConductorTest;

// Whether something accepts TCP connections on 127.0.0.1:port.
bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Whether `pid` is still a child of ours that has not been reaped.
bool is_unreaped_child(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) >= 0;
}

std::size_t count_containing(const MemoryLogHandler& h, const std::string& text, LogLevel level) {
  std::size_t n = 0;
  for (const auto& r : h.records)
    if (r.level == level && r.message.find(text) != std::string::npos) ++n;
  return n;
}

TEST_F(ConductorTest, ImmediatePortNeedsNoPauseAndNoWarning) {
  Conductor c(logsdir_, "relvo.log");
  int reads = 0, pauses = 0;
  c.set_start_hooks({[&] { ++pauses; }, [&] { ++reads; return 4242; }});
  Conductor::ServerTriple t = c.start_server();
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(count_containing(*records_, "Attempt", LogLevel::Warning), 0u);
  EXPECT_EQ(t.port, 4242);
  EXPECT_EQ(t.host, "127.0.0.1");
  EXPECT_EQ(t.pid, c.pid());
  EXPECT_TRUE(records_->contains("Relvo Server has been started on host 127.0.0.1 with pid " +
                                 std::to_string(t.pid)));
  EXPECT_TRUE(records_->contains("Relvo server has been invoked from pid " + std::to_string(getpid())));

  // A second call starts nothing and returns the running server's triple.
  c.set_start_hooks({});
  Conductor::ServerTriple again = c.start_server();
  EXPECT_EQ(again.pid, t.pid);
  EXPECT_EQ(count_containing(*records_, "Server has already been started with pid " + std::to_string(t.pid) + ".",
                             LogLevel::Warning),
            1u);
  c.terminate_server();
  EXPECT_FALSE(is_unreaped_child(t.pid));
}

TEST_F(ConductorTest, UnpublishedPortFailsAfter29) {
  Conductor c(logsdir_, "relvo.log");
  int reads = 0, pauses = 0;
  pid_t child = 0;
  c.set_start_hooks({[&] { ++pauses; },
                     [&] {
                       ++reads;
                       child = c.server_process().value_or(0);
                       return 0;
                     }});
  try {
    c.start_server();
    FAIL() << "ServerNotStarted expected";
  } catch (const ServerNotStarted& e) {
    EXPECT_EQ(e.faultCode, 110);
    EXPECT_STREQ(e.what(), "Server could not be started. Relvo server will not be started");
  }
  EXPECT_EQ(reads, 29);
  EXPECT_EQ(pauses, 29);
  EXPECT_EQ(count_containing(*records_, "to launch Relvo server", LogLevel::Warning), 24u);
  EXPECT_TRUE(records_->contains("Attempt 6 out of 30 to launch Relvo server"));
  EXPECT_TRUE(records_->contains("Attempt 29 out of 30 to launch Relvo server"));
  EXPECT_FALSE(records_->contains("Attempt 5 out of"));
  EXPECT_FALSE(records_->contains("Attempt 30 out of"));
  EXPECT_EQ(count_containing(*records_, "Relvo server could not start after 30 attempts.", LogLevel::Error), 1u);

  // The child that never published is stopped and reaped; a retry starts afresh.
  ASSERT_GT(child, 0);
  EXPECT_FALSE(is_unreaped_child(child));
  EXPECT_FALSE(c.server_started());
  EXPECT_THROW(c.pid(), std::logic_error);
  c.set_start_hooks({});
  Conductor::ServerTriple t = c.start_server();
  EXPECT_NE(t.pid, child);
  EXPECT_TRUE(accepts(t.port));
  c.terminate_server();
}

TEST_F(ConductorTest, GivenPortAndRestartWaitForNewPort) {
  // A free port nobody listens on, given to the constructor.
  Conductor c(logsdir_, "relvo.log", false, "127.0.0.1", 1);
  Conductor::ServerTriple first = c.start_server();
  EXPECT_NE(first.port, 1);
  EXPECT_EQ(c.port(), first.port);
  EXPECT_TRUE(accepts(first.port));

  c.terminate_server();
  EXPECT_FALSE(c.server_started());
  EXPECT_FALSE(accepts(first.port));
  EXPECT_TRUE(Logger::get("oxbench.relvo").handlers().empty());
  // A second stop finds the server ended and succeeds.
  c.terminate_server();

  Conductor::ServerTriple second = c.start_server();
  EXPECT_NE(second.pid, first.pid);
  EXPECT_TRUE(accepts(second.port));
  c.terminate_server();
  EXPECT_FALSE(accepts(second.port));
}

TEST_F(ConductorTest, TerminateClosesEveryHandler) {
  struct FailingClose : MemoryLogHandler {
    void close() override { throw std::runtime_error("close failed"); }
  };
  Conductor c(logsdir_, "relvo.log");
  Logger::get("oxbench.relvo").add_handler(std::make_shared<FailingClose>());
  Conductor::ServerTriple t = c.start_server();
  c.terminate_server();
  EXPECT_TRUE(Logger::get("oxbench.relvo").handlers().empty());
  EXPECT_TRUE(records_->contains("Terminate server invoked on pid " + std::to_string(t.pid)));
  EXPECT_TRUE(records_->contains("Relvo server (pid " + std::to_string(t.pid) + ") terminated."));
}

TEST_F(ConductorTest, DestroyingAStartedConductorStopsItsServer) {
  pid_t child = 0;
  {
    Conductor c(logsdir_, "relvo.log");
    child = c.start_server().pid;
    EXPECT_TRUE(is_unreaped_child(child));
  }
  EXPECT_FALSE(is_unreaped_child(child));
}

TEST_F(ConductorTest, NormalExitOfTheControllerStopsItsServer) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t controller = fork();
  ASSERT_GE(controller, 0);
  if (controller == 0) {
    close(fds[0]);
    // Never destroyed (and still reachable): only the normal exit may stop the server.
    static Conductor* c = nullptr;
    c = new Conductor(logsdir_, "relvo.log");
    pid_t server = c->start_server().pid;
    if (write(fds[1], &server, sizeof server) != sizeof server) _exit(3);
    std::exit(0);
  }
  close(fds[1]);
  pid_t server = 0;
  ASSERT_EQ(read(fds[0], &server, sizeof server), static_cast<ssize_t>(sizeof server));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(controller, &status, 0), controller);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The controller reaped its server before it ended: no such process is left.
  EXPECT_EQ(kill(server, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// ---- the start banner ------------------------------------------------------------------

// While it lives, standard output is a pipe that is full and that no file can
// be opened anew on, as for a terminal of another user that nobody reads: the
// server process writes to it from a thread of its own, and what it writes
// waits until the test drains the pipe.
class FullPipeOnStdout {
 public:
  FullPipeOnStdout() {
    std::fflush(stdout);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    read_end_ = ends[0];
    fcntl(read_end_, F_SETFL, O_NONBLOCK);
    saved_ = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
    reopen_before_ = set_reopen_file([](int) {
      errno = EACCES;
      return -1;
    });
    // Filled through a non-blocking moment of its own; the server finds it blocking.
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK);
    const std::string filler(65536, 'x');
    ssize_t n = 0;
    while ((n = write(STDOUT_FILENO, filler.data(), filler.size())) > 0) filled_ += static_cast<std::size_t>(n);
    full_ = n < 0 && errno == EAGAIN && filled_ > 0;
    fcntl(STDOUT_FILENO, F_SETFL, flags);
  }
  ~FullPipeOnStdout() {
    restore();
    if (read_end_ >= 0) close(read_end_);
  }
  FullPipeOnStdout(const FullPipeOnStdout&) = delete;
  FullPipeOnStdout& operator=(const FullPipeOnStdout&) = delete;

  bool full() const { return full_; }
  // Reads what the pipe holds now; returns all read so far past the filling.
  std::string drain() {
    char buf[65536];
    ssize_t n = 0;
    while ((n = read(read_end_, buf, sizeof buf)) > 0) read_.append(buf, static_cast<std::size_t>(n));
    return read_.size() > filled_ ? read_.substr(filled_) : std::string();
  }
  // Gives the test its own standard output back.
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
    set_reopen_file(reopen_before_);
  }

 private:
  int read_end_ = -1;
  int saved_ = -1;
  ReopenFile reopen_before_ = nullptr;
  std::size_t filled_ = 0;
  bool full_ = false;
  std::string read_;
};

// The server process publishes its port only once standard output took the
// banner, so that a controller's own line after the start comes after it.
// The pipe takes nothing until the test begins to drain it half a second
// after the start: a port published before that went ahead of the banner.
TEST_F(ConductorTest, TheBannerIsInStandardOutputBeforeThePortIsPublished) {
  const std::string stars(80, '*');
  const std::string banner = stars + "\nStarting Conductor...\n" + stars + "\n";
  bool full = false, draining = false, drain_came_first = false;
  std::string before_port;  // what the pipe had taken past the filling when the port came
  std::int32_t port = 0;
  {
    FullPipeOnStdout out;
    full = out.full();
    Conductor c(logsdir_, "relvo.log", true);
    const auto start = std::chrono::steady_clock::now();
    // The port as published now; the first one seen is recorded with the
    // pipe's text at that moment.
    auto look = [&]() -> std::int32_t {
      const bool drained_before = draining;
      const std::int32_t now = c.port();
      if (now != 0) {
        if (port == 0) {
          port = now;
          drain_came_first = drained_before;
          before_port = out.drain();
        }
        return now;
      }
      if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(500)) draining = true;
      if (draining) out.drain();
      return 0;
    };
    // Each pause looks again every few milliseconds, for up to a second.
    c.set_start_hooks({[&] {
                         const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                         while (look() == 0 && std::chrono::steady_clock::now() < until)
                           std::this_thread::sleep_for(std::chrono::milliseconds(2));
                       },
                       look});
    if (full) {
      try {
        c.start_server();
      } catch (const std::exception&) {
      }
    }
    out.restore();
    if (c.server_started()) c.terminate_server();
  }
  ASSERT_TRUE(full) << "standard output could not be filled";
  ASSERT_NE(port, 0) << "no port published";
  EXPECT_TRUE(drain_came_first) << "the port was published while standard output took nothing";
  EXPECT_EQ(before_port, banner);
}

// ---- the server's stop ---------------------------------------------------------------

// The whole answer to one XML-RPC call of `method` with `params` (the XML of
// its <param> elements) posted to the server on `port`, which closes the
// connection after it; "" when none comes within 30 s.
std::string call_server(int port, const std::string& method, const std::string& params = "") {
  const std::string body = "<?xml version=\"1.0\"?><methodCall><methodName>" + method + "</methodName><params>" +
                           params + "</params></methodCall>";
  const std::string request = "POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nConnection: close\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n = 0;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return answer;
}

std::string text_param(const std::string& text) { return "<param><value>" + text + "</value></param>"; }

// A struct parameter naming client `pid` of host "h", with more text members.
std::string caller_param(const std::string& pid, const std::vector<std::pair<std::string, std::string>>& more = {}) {
  std::string members = "<member><name>clienthost</name><value>h</value></member>"
                        "<member><name>pid</name><value>" + pid + "</value></member>";
  for (const auto& [name, value] : more)
    members += "<member><name>" + name + "</name><value>" + value + "</value></member>";
  return "<param><value><struct>" + members + "</struct></value></param>";
}

// "signal 15", "exit status 23": how a process ended, from its wait status.
std::string how_ended(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// Whether process `pid`, a child of ours, ends within 30 s; it is left to be reaped.
bool ends_by_itself(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Servers whose standard error goes to a file of the test.
class ServerStopTest : public ConductorTest {
 protected:
  Conductor::ServerTriple start(Conductor& c) {
    stderr_path_ = root_ + "/server-stderr";
    const int saved = dup(STDERR_FILENO);
    const int file = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(file, STDERR_FILENO);
    close(file);
    struct Restore {
      int saved;
      ~Restore() {
        dup2(saved, STDERR_FILENO);
        close(saved);
      }
    } restore{saved};
    return c.start_server();
  }
  std::string server_stderr() const {
    std::ifstream in(stderr_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string stderr_path_;
};

TEST_F(ServerStopTest, AStopDuringARequestLetsItBeAnsweredThenTheServerEndsBySigterm) {
  Conductor c(logsdir_, "relvo.log");
  c.set_call_answer([](Conductor& self, const std::string& body) {
    kill(getpid(), SIGTERM);  // taken at once: the stop comes while this request runs
    return answer_call(self, body);
  });
  const Conductor::ServerTriple t = start(c);
  const std::string answer = call_server(t.port, "test_connection");
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(answer, ::testing::HasSubstr("<boolean>1</boolean>"));
  // It ends without the controller's SIGTERM, killed by the signal it took.
  EXPECT_TRUE(ends_by_itself(t.pid));
  c.terminate_server();
  ASSERT_TRUE(c.server_exit_status());
  EXPECT_EQ(how_ended(*c.server_exit_status()), "signal 15");
}

// An element that may own another.
struct Node {
  std::shared_ptr<Node> other;
};

class ServerLeakCheckTest : public ServerStopTest {
 protected:
  void SetUp() override {
    ServerStopTest::SetUp();
    if (!Conductor::CHECKS_LEAKS_AT_STOP) GTEST_SKIP() << "needs a build with AddressSanitizer (-DRELVO_SANITIZE=ON)";
  }
};

// A request that leaks in a live server fails the server's stop: heap
// blocks through LeakSanitizer, report elements (hidden from it in the tree
// pool's runs) by their count. Requests that leave report elements in the
// server's state are no leak: the stop drops the state before it checks.
TEST_F(ServerLeakCheckTest, AServerAskedToStopEndsWithTheLeakStatusWhenARequestLeaked) {
  [[maybe_unused]] static int* volatile lost = nullptr;
  struct Case {
    const char* name;
    Conductor::CallAnswer answer;
    std::string ended;
    const char* says;  // on standard error
  };
  const Case cases[] = {
      {"nothing leaked", {}, "signal 15", nullptr},
      {"a heap block lost",
       [](Conductor& self, const std::string& body) {
         lost = new int[100];
         lost = nullptr;
         return answer_call(self, body);
       },
       "exit status " + std::to_string(Conductor::LEAK_EXIT_STATUS), "LeakSanitizer: detected memory leaks"},
      // Two in each of the three requests below.
      {"report elements owning each other in pairs",
       [](Conductor& self, const std::string& body) {
         auto a = make_element<Node>();
         auto b = make_element<Node>();
         a->other = b;
         b->other = a;
         return answer_call(self, body);
       },
       "exit status " + std::to_string(Conductor::LEAK_EXIT_STATUS), " 6 report elements left alive at its stop\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Conductor c(logsdir_, "relvo.log");
    c.set_call_answer(k.answer);
    const int port = start(c).port;
    for (const auto& [method, params] : std::vector<std::pair<std::string, std::string>>{
             {"register_client", text_param("h") + text_param("1") + text_param("") + text_param("")},
             {"start_testsuite",
              caller_param("1", {{"name", "job"}, {"submitter", "s"}, {"user", "u"}, {"archivefile", "a.zip"}})},
             {"start_batchrun", caller_param("1")}}) {
      const std::string answer = call_server(port, method, params);
      EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200")) << method;
      EXPECT_THAT(answer, ::testing::Not(::testing::HasSubstr("<fault>"))) << method << ": " << answer;
    }
    c.terminate_server();
    ASSERT_TRUE(c.server_exit_status());
    EXPECT_EQ(how_ended(*c.server_exit_status()), k.ended);
    const std::string said = server_stderr();
    if (k.says) {
      EXPECT_THAT(said, ::testing::HasSubstr(k.says));
    } else {
      EXPECT_THAT(said, ::testing::Not(::testing::HasSubstr("LeakSanitizer")));
      EXPECT_THAT(said, ::testing::Not(::testing::HasSubstr("left alive")));
    }
  }
}

// ---- orphan check -----------------------------------------------------------------

struct FakeProcess {
  double now = 100.0;
  pid_t parent = 500;
  pid_t self = 600;
  int id_reads = 0;
  OrphanCheck::Sources sources() {
    return {[this] { return now; }, [this] { ++id_reads; return parent; }, [this] { return self; }};
  }
};

TEST(OrphanCheck, RunsAfterIntervalOnly) {
  FakeProcess p;
  OrphanCheck check(500, 10, p.sources());
  EXPECT_DOUBLE_EQ(check.last_orphan_check_time, 100.0);

  p.now = 110.0;  // exactly ten seconds: nothing happens
  EXPECT_FALSE(check.due_and_orphaned());
  EXPECT_EQ(p.id_reads, 0);
  EXPECT_DOUBLE_EQ(check.last_orphan_check_time, 100.0);

  p.now = 110.5;  // parent alive: only the time moves
  EXPECT_FALSE(check.due_and_orphaned());
  EXPECT_EQ(p.id_reads, 1);
  EXPECT_DOUBLE_EQ(check.last_orphan_check_time, 110.5);

  p.parent = 1;  // handed to process 1, but the check is not due yet
  p.now = 115.0;
  EXPECT_FALSE(check.due_and_orphaned());
  p.now = 121.0;
  EXPECT_TRUE(check.due_and_orphaned());
}

TEST(OrphanCheck, SubreaperCountsPidOneNeverExits) {
  struct Case {
    pid_t parent, self;
    bool orphaned;
  };
  const Case cases[] = {
      {500, 600, false},  // the controller is alive
      {1, 600, true},     // adopted by process 1
      {77, 600, true},    // adopted by a subreaper
      {1, 1, false},      // the server is process 1 itself
      {77, 1, false},
  };
  for (const Case& k : cases) {
    FakeProcess p;
    p.parent = k.parent;
    p.self = k.self;
    OrphanCheck check(500, 10, p.sources());
    p.now = 111.0;
    EXPECT_EQ(check.due_and_orphaned(), k.orphaned) << k.parent << " " << k.self;
  }
}

TEST(OrphanCheck, WaitEndsJustAfterTheNextCheckIsDue) {
  FakeProcess p;
  OrphanCheck check(500, 10, p.sources());
  EXPECT_EQ(check.until_next_check(), std::chrono::milliseconds(1000));
  p.now = 109.5;
  EXPECT_EQ(check.until_next_check(), std::chrono::milliseconds(501));
  p.now = 130.0;
  EXPECT_EQ(check.until_next_check(), std::chrono::milliseconds(1));
}

}  // namespace
}  // namespace relvo
