// The server process seen from the controlling process, in process: the wait
// of start_server with injected pauses and port reads, restart, stop, and the
// orphan check with an injected clock.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "conductor/conductor.hpp"
#include "conductor/orphan_check.hpp"
#include "conductor_support.hpp"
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
