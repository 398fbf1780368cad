// Standard output that never blocks: a pipe, socket or terminal nobody reads
// takes what fits and the rest is dropped and counted; files get every byte;
// one that cannot be opened anew is written from a thread with a bounded queue.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "core/logging.hpp"
#include "core/stdout_writer.hpp"

namespace relvo {
namespace {

// A text of `n` bytes that shows where any cut falls.
std::string numbered_text(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s += std::to_string(i) + '\n';
  s.resize(n);
  return s;
}

// Reads what is waiting in `fd` without waiting for more.
std::string drain(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  fcntl(fd, F_SETFL, flags);
  return got;
}

// Reads from `fd` until `n` bytes came or none came for 10 seconds.
std::string read_up_to(int fd, std::size_t n) {
  std::string got;
  char buf[65536];
  while (got.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t k = ::read(fd, buf, std::min(sizeof buf, n - got.size()));
    if (k <= 0) break;
    got.append(buf, static_cast<std::size_t>(k));
  }
  return got;
}

bool nonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// A writer that blocked would hang the test: the alarm ends it instead.
struct HangGuard {
  HangGuard() { alarm(60); }
  ~HangGuard() { alarm(0); }
};

// A pseudo-terminal that only the test reads, passing output bytes unchanged.
struct Pty {
  Pty() {
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios t{};
    tcgetattr(slave, &t);
    t.c_oflag &= ~OPOST;
    tcsetattr(slave, TCSANOW, &t);
  }
  ~Pty() {
    close(master);
    close(slave);
  }
  int master = -1;
  int slave = -1;
};

// Points standard output (or `standard`, another standard descriptor) at
// `fd` while it lives.
class StdoutTo {
 public:
  explicit StdoutTo(int fd, int standard = STDOUT_FILENO) : standard_(standard) {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_ = dup(standard_);
    EXPECT_GE(saved_, 0);
    EXPECT_EQ(dup2(fd, standard_), standard_);
  }
  ~StdoutTo() {
    dup2(saved_, standard_);
    close(saved_);
  }

 private:
  int standard_;
  int saved_ = -1;
};

// While it lives, no file can be opened anew, as for a terminal of another
// user or where /proc is missing (`error`).
class ReopenFails {
 public:
  explicit ReopenFails(int error = EACCES) {
    error_ = error;
    before_ = set_reopen_file([](int) {
      errno = error_;
      return -1;
    });
  }
  ~ReopenFails() { set_reopen_file(before_); }

 private:
  static inline int error_ = EACCES;
  ReopenFile before_;
};

constexpr std::size_t kQueueBytes = 1 << 20;  // what the writer thread holds at most
constexpr std::chrono::seconds kWritten{30};  // for the writer thread to write what the file takes at once

struct Channel {
  const char* name;
  bool socket;
};
void PrintTo(const Channel& c, std::ostream* os) { *os << c.name; }

class UnreadChannel : public ::testing::TestWithParam<Channel> {
 protected:
  void SetUp() override {
    ASSERT_EQ(GetParam().socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) : pipe(fds_), 0);
    if (GetParam().socket) std::swap(fds_[0], fds_[1]);  // fds_[0] reads, fds_[1] writes
  }
  void TearDown() override {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  int fds_[2] = {-1, -1};
  HangGuard guard_;
};

TEST_P(UnreadChannel, TakesWhatFitsThenAgainOnceRead) {
  const std::string text = numbered_text(1 << 20);
  const std::size_t dropped = write_without_blocking(fds_[1], text);
  ASSERT_GT(dropped, 0u);
  ASSERT_LT(dropped, text.size());
  // Full now: the next text is dropped whole.
  EXPECT_EQ(write_without_blocking(fds_[1], "more\n"), 5u);
  const std::string got = drain(fds_[0]);
  EXPECT_EQ(got.size(), text.size() - dropped);
  EXPECT_EQ(got, text.substr(0, got.size()));
  // Read: texts go whole again.
  const std::string next = numbered_text(10000);
  EXPECT_EQ(write_without_blocking(fds_[1], next), 0u);
  EXPECT_EQ(drain(fds_[0]), next);
}

TEST_P(UnreadChannel, NoReaderDropsAllNoSignal) {
  close(fds_[0]);
  fds_[0] = -1;
  EXPECT_EQ(write_without_blocking(fds_[1], "lost\n"), 5u);
}

INSTANTIATE_TEST_SUITE_P(Channels, UnreadChannel,
                         ::testing::Values(Channel{"pipe", false}, Channel{"socket", true}),
                         [](const ::testing::TestParamInfo<Channel>& p) { return std::string(p.param.name); });

TEST(StdoutWriter, RegularFileGetsEveryByte) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  const std::string text = numbered_text(3 << 20);
  EXPECT_EQ(write_without_blocking(fileno(f), text), 0u);
  std::rewind(f);
  std::string back(text.size() + 1, '\0');
  back.resize(std::fread(back.data(), 1, back.size(), f));
  EXPECT_EQ(back, text);
  std::fclose(f);
  EXPECT_EQ(write_without_blocking(-1, "x"), 1u);  // no descriptor at all
}

// The shell and the other processes on a terminal share its description:
// the server writes through one of its own and leaves theirs blocking.
TEST(StdoutWriter, UnreadTerminalTakesWhatFitsAndStaysBlocking) {
  HangGuard guard;
  Pty pty;
  const std::string text = numbered_text(1 << 20);
  std::size_t dropped = 0;
  {
    StdoutTo to(pty.slave);
    dropped = write_without_blocking(STDOUT_FILENO, text);
    EXPECT_FALSE(nonblocking(STDOUT_FILENO));
  }
  EXPECT_FALSE(nonblocking(pty.slave));
  ASSERT_GT(dropped, 0u);
  ASSERT_LT(dropped, text.size());
  const std::size_t taken = text.size() - dropped;
  EXPECT_EQ(read_up_to(pty.master, taken), text.substr(0, taken));
  // Read: texts go whole again.
  {
    StdoutTo to(pty.slave);
    EXPECT_EQ(write_without_blocking(STDOUT_FILENO, "small\n"), 0u);
  }
  EXPECT_EQ(read_up_to(pty.master, 6), "small\n");
}

// Each text goes to the file standard output refers to at the time, however
// often it is pointed elsewhere and back.
TEST(StdoutWriter, FollowsStandardOutputToEachFile) {
  HangGuard guard;
  Pty pty;
  int a[2], b[2];
  ASSERT_EQ(pipe(a), 0);
  ASSERT_EQ(pipe(b), 0);
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const struct {
    int fd;
    const char* text;
  } steps[] = {{a[1], "pipe a\n"}, {pty.slave, "terminal\n"}, {b[1], "pipe b\n"},
               {fileno(file), "file\n"}, {a[1], "pipe a again\n"}, {pty.slave, "terminal again\n"}};
  for (const auto& step : steps) {
    StdoutTo to(step.fd);
    EXPECT_EQ(write_without_blocking(STDOUT_FILENO, step.text), 0u) << step.text;
  }
  EXPECT_EQ(drain(a[0]), "pipe a\npipe a again\n");
  EXPECT_EQ(drain(b[0]), "pipe b\n");
  EXPECT_EQ(read_up_to(pty.master, 24), "terminal\nterminal again\n");
  std::rewind(file);
  char back[16] = {};
  EXPECT_EQ(std::fread(back, 1, sizeof back, file), 5u);
  EXPECT_STREQ(back, "file\n");
  std::fclose(file);
  for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

// Opening the master side of a pseudo-terminal anew would make a new
// terminal that nobody reads, and what is written into it is the terminal's
// input: it gets nothing, whether or not it could be opened anew.
TEST(StdoutWriter, TerminalMasterGetsNothing) {
  HangGuard guard;
  Pty pty;
  for (const bool reopen_fails : {false, true}) {
    std::optional<ReopenFails> fails;
    if (reopen_fails) fails.emplace();
    StdoutTo to(pty.master);
    EXPECT_FALSE(written_from_a_thread(STDOUT_FILENO));
    EXPECT_EQ(write_without_blocking(STDOUT_FILENO, "lost\n"), 5u);
  }
  EXPECT_TRUE(wait_until_written(kWritten));
  pollfd p{pty.slave, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 200), 0);
}

TEST(StdoutWriter, OnlyWhatCannotBeOpenedAnewIsWrittenFromTheThread) {
  Pty pty;
  int pipe_fds[2], socket_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, socket_fds), 0);
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const struct {
    const char* name;
    int fd;
    bool when_reopen_fails;
  } cases[] = {{"pipe", pipe_fds[1], true}, {"terminal", pty.slave, true},
               {"socket", socket_fds[1], false}, {"regular file", fileno(file), false}};
  for (const auto& c : cases) {
    EXPECT_FALSE(written_from_a_thread(c.fd)) << c.name;
    ReopenFails fails;
    EXPECT_EQ(written_from_a_thread(c.fd), c.when_reopen_fails) << c.name;
  }
  EXPECT_FALSE(written_from_a_thread(-1));
  std::fclose(file);
  for (int fd : {pipe_fds[0], pipe_fds[1], socket_fds[0], socket_fds[1]}) close(fd);
}

// An output that cannot be opened anew, nobody reading it.
struct Unopenable {
  const char* name;
  enum Kind { Pipe, Terminal, StoppedTerminal } kind;
};
void PrintTo(const Unopenable& c, std::ostream* os) { *os << c.name; }

class ThreadWritten : public ::testing::TestWithParam<Unopenable> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wait_until_written(kWritten));  // the queue holds nothing of an earlier test
    if (GetParam().kind == Unopenable::Pipe) {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      reader_ = fds[0];
      writer_ = fds[1];
      return;
    }
    pty_.emplace();
    reader_ = pty_->master;
    writer_ = pty_->slave;
    // Output stopped as by ^S: a write waits until it is started again.
    if (GetParam().kind == Unopenable::StoppedTerminal) {
      ASSERT_EQ(tcflow(writer_, TCOOFF), 0);
    }
  }
  void TearDown() override {
    if (pty_) return;
    close(reader_);
    close(writer_);
  }
  void start_reading() {
    if (GetParam().kind != Unopenable::StoppedTerminal) return;
    pollfd p{reader_, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 200), 0) << "a stopped terminal showed output";
    ASSERT_EQ(tcflow(writer_, TCOON), 0);
  }

  HangGuard guard_;
  ReopenFails fails_;
  std::optional<Pty> pty_;
  int reader_ = -1;
  int writer_ = -1;
};

// The caller only queues: the queue takes 1 MiB that the output has not
// taken and the rest is dropped; once the output is read, the thread writes
// what it holds, in order, and later texts go whole. The description shared
// with other processes stays blocking.
TEST_P(ThreadWritten, HoldsOneMebibyteAndWritesItOnceRead) {
  const std::string text = numbered_text(3 << 20);
  EXPECT_EQ(write_without_blocking(writer_, text), text.size() - kQueueBytes);
  EXPECT_FALSE(nonblocking(writer_));
  start_reading();
  EXPECT_EQ(read_up_to(reader_, kQueueBytes), text.substr(0, kQueueBytes));
  EXPECT_TRUE(wait_until_written(kWritten));
  EXPECT_EQ(write_without_blocking(writer_, "one\n"), 0u);
  EXPECT_EQ(write_without_blocking(writer_, "two\n"), 0u);
  EXPECT_EQ(read_up_to(reader_, 8), "one\ntwo\n");
  pollfd p{reader_, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 100), 0) << "more came than was written";
  EXPECT_FALSE(nonblocking(writer_));
}

INSTANTIATE_TEST_SUITE_P(Outputs, ThreadWritten,
                         ::testing::Values(Unopenable{"pipe", Unopenable::Pipe},
                                           Unopenable{"terminal", Unopenable::Terminal},
                                           Unopenable{"stopped_terminal", Unopenable::StoppedTerminal}),
                         [](const ::testing::TestParamInfo<Unopenable>& p) { return std::string(p.param.name); });

// Another process made the shared description non-blocking: the thread waits
// for room instead of giving the output up.
TEST(StdoutWriterThread, WaitsForRoomOnANonBlockingDescription) {
  HangGuard guard;
  ReopenFails fails;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string text = numbered_text(512 << 10);
  EXPECT_EQ(write_without_blocking(fds[1], text), 0u);
  EXPECT_EQ(read_up_to(fds[0], text.size()), text);
  EXPECT_TRUE(wait_until_written(kWritten));
  close(fds[0]);
  close(fds[1]);
}

// A pipe without a reader fails the thread's write without a signal, and takes
// nothing more.
TEST(StdoutWriterThread, OutputThatFailsTakesNothingMore) {
  HangGuard guard;
  ReopenFails fails;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  write_without_blocking(fds[1], "lost\n");
  EXPECT_TRUE(wait_until_written(kWritten));
  EXPECT_EQ(write_without_blocking(fds[1], "lost again\n"), 11u);
  close(fds[1]);
}

// A process that forks after its thread started: the child writes through a
// thread of its own and says once why, while what the parent queued stays
// the parent's to write.
TEST(StdoutWriterThread, ChildOfAForkWritesItsOwnTexts) {
  HangGuard guard;
  ReopenFails fails(ENOENT);  // as where /proc is missing
  ASSERT_TRUE(wait_until_written(kWritten));
  int parent_out[2], child_out[2], child_err[2], report[2];
  for (int* fds : {parent_out, child_out, child_err, report}) ASSERT_EQ(pipe(fds), 0);
  const std::string text = numbered_text(3 << 20);
  // Nobody reads: the parent's thread waits in a write.
  ASSERT_EQ(write_without_blocking(parent_out[1], text), text.size() - kQueueBytes);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(60);
    std::string failure;
    Logger& log = Logger::get("relvo.test.stdout_writer.fork");
    auto memory = std::make_shared<MemoryLogHandler>();
    log.add_handler(memory);
    log.set_propagate(false);
    log.set_level(LogLevel::Debug);
    dup2(child_out[1], STDOUT_FILENO);
    dup2(child_err[1], STDERR_FILENO);
    for (int fd : {parent_out[0], parent_out[1], child_out[0], child_out[1], child_err[0], child_err[1], report[0]})
      close(fd);
    print_stdout("first\n", log, "the first text");
    print_stdout("second\n", log, "the second text");
    if (!wait_until_written(kWritten)) failure += "the child's texts were not written; ";
    const std::string why =
        "cannot be opened anew (No such file or directory): it is written from a thread of its own, which keeps "
        "at most 1 MiB that it has not written yet; what does not fit is dropped";
    if (memory->records.size() != 1 || memory->records[0].level != LogLevel::Info ||
        memory->records[0].message != "Standard output " + why)
      failure += "not one notice in the log; ";
    const std::string line = "Relvo server: standard output " + why + "\n";
    (void)!write(report[1], line.data(), line.size());
    (void)!write(report[1], failure.data(), failure.size());
    _exit(0);
  }
  for (int fd : {child_out[1], child_err[1], report[1]}) close(fd);
  EXPECT_EQ(read_up_to(child_out[0], 100), "first\nsecond\n");
  const std::string said = read_up_to(child_err[0], 1000);
  const std::string expected = read_up_to(report[0], 1000);
  ASSERT_GT(said.size(), 0u);
  EXPECT_EQ(said, expected.substr(0, said.size()));  // the line once, then the child's failures, if any
  EXPECT_EQ(expected.substr(said.size()), "");
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // The parent's text comes once, from the parent's thread.
  EXPECT_EQ(read_up_to(parent_out[0], kQueueBytes), text.substr(0, kQueueBytes));
  EXPECT_TRUE(wait_until_written(kWritten));
  pollfd p{parent_out[0], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 100), 0) << "the parent's text came twice";
  for (int fd : {parent_out[0], parent_out[1], child_out[0], child_err[0], report[0]}) close(fd);
}

// With the system's own way of opening anew: a FIFO and a terminal that this
// process may not open go through the thread.
TEST(StdoutWriter, FileThatThisUserMayNotOpenIsWrittenFromTheThread) {
  HangGuard guard;
  const auto dir = std::filesystem::temp_directory_path() / ("relvo-stdout-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Pty pty;
  const int fifo_r = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  const int fifo_w = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fifo_r, 0);
  ASSERT_GE(fifo_w, 0);
  // No more openings for writing, but by root.
  ASSERT_EQ(chmod(fifo.c_str(), 0400), 0);
  ASSERT_EQ(fchmod(pty.slave, 0), 0);
  const struct {
    const char* name;
    int reader, writer;
  } cases[] = {{"FIFO", fifo_r, fifo_w}, {"terminal", pty.master, pty.slave}};
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Root may open any file: the child runs as nobody.
    close(report[0]);
    std::string failure;
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    for (const auto& c : cases) {
      const std::string again = "/proc/self/fd/" + std::to_string(c.writer);
      if (open(again.c_str(), O_WRONLY | O_NONBLOCK) >= 0) failure += std::string(c.name) + " could be opened anew; ";
      const std::string text = numbered_text(3 << 20);
      const std::size_t dropped = write_without_blocking(c.writer, text);
      if (dropped != text.size() - kQueueBytes) failure += c.name + (" dropped " + std::to_string(dropped) + "; ");
      if (read_up_to(c.reader, kQueueBytes) != text.substr(0, kQueueBytes))
        failure += std::string(c.name) + " took other bytes than the text's start; ";
      if (!wait_until_written(kWritten)) failure += std::string(c.name) + ": the thread did not finish; ";
    }
    (void)!write(report[1], failure.data(), failure.size());
    _exit(0);
  }
  close(report[1]);
  const std::string failure = read_up_to(report[0], 4096);
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(fifo_r);
  close(fifo_w);
  std::filesystem::remove_all(dir);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "could not run as the user nobody";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(failure, "");
}

TEST(StdoutWriter, PrintStdoutWarnsOncePerCutText) {
  HangGuard guard;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  Logger& log = Logger::get("relvo.test.stdout_writer");
  auto memory = std::make_shared<MemoryLogHandler>();
  log.add_handler(memory);
  log.set_propagate(false);

  std::fflush(stdout);
  dup2(fds[1], STDOUT_FILENO);
  const std::string big = numbered_text(1 << 20);
  print_stdout(big, log, "the big text");
  print_stdout("small\n", log, "the small text");
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fds[1]);
  const std::size_t taken = drain(fds[0]).size();
  close(fds[0]);
  log.remove_handler(memory);

  ASSERT_EQ(memory->records.size(), 2u);
  EXPECT_EQ(memory->records[0].level, LogLevel::Warning);
  EXPECT_EQ(memory->records[0].message, "Standard output is not taking the big text: " +
                                            std::to_string(big.size() - taken) + " of its " +
                                            std::to_string(big.size()) + " bytes dropped");
  EXPECT_EQ(memory->records[1].message, "Standard output is not taking the small text: 6 of its 6 bytes dropped");
}

}  // namespace
}  // namespace relvo
