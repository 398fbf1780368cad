// Standard output that never blocks: a pipe or socket nobody reads takes what
// fits and the rest is dropped and counted; files get every byte.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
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

// A writer that blocked would hang the test: the alarm ends it instead.
struct HangGuard {
  HangGuard() { alarm(60); }
  ~HangGuard() { alarm(0); }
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
