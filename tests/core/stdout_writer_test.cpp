// Standard output that never blocks: a pipe, socket or terminal nobody reads
// takes what fits and the rest is dropped and counted; files get every byte.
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
#include <cstdio>
#include <filesystem>
#include <memory>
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

// Points standard output at `fd` while it lives.
class StdoutTo {
 public:
  explicit StdoutTo(int fd) {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    EXPECT_GE(saved_, 0);
    EXPECT_EQ(dup2(fd, STDOUT_FILENO), STDOUT_FILENO);
  }
  ~StdoutTo() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_ = -1;
};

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
// terminal that nobody reads: it gets nothing.
TEST(StdoutWriter, TerminalMasterGetsNothing) {
  HangGuard guard;
  Pty pty;
  {
    StdoutTo to(pty.master);
    EXPECT_EQ(write_without_blocking(STDOUT_FILENO, "lost\n"), 5u);
  }
  pollfd p{pty.slave, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 200), 0);
}

// A FIFO that this process may not open anew is still written without
// waiting: what fits goes out in order and the rest is dropped.
TEST(StdoutWriter, FifoThatCannotBeOpenedAgainTakesWhatFits) {
  HangGuard guard;
  const auto dir = std::filesystem::temp_directory_path() / ("relvo-stdout-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "fifo").string();
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const int r = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  const int w = open(path.c_str(), O_WRONLY);
  ASSERT_GE(r, 0);
  ASSERT_GE(w, 0);
  ASSERT_EQ(chmod(path.c_str(), 0400), 0);  // no more openings for writing, but by root
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Root may open any file: the child runs as nobody.
    close(report[0]);
    std::string failure;
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    const std::string again = "/proc/self/fd/" + std::to_string(w);
    if (open(again.c_str(), O_WRONLY | O_NONBLOCK) >= 0) failure = "the FIFO could be opened anew; ";
    const std::string text = numbered_text(1 << 20);
    const std::size_t dropped = write_without_blocking(w, text);
    const std::string got = drain(r);
    if (dropped == 0 || dropped == text.size()) failure += "dropped " + std::to_string(dropped) + "; ";
    if (got != text.substr(0, text.size() - dropped)) failure += "the FIFO took other bytes than the text's start; ";
    (void)!write(report[1], failure.data(), failure.size());
    _exit(0);
  }
  close(report[1]);
  const std::string failure = read_up_to(report[0], 4096);
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(r);
  close(w);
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
