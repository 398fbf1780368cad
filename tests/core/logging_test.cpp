#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/logging.hpp"

namespace relvo {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LoggingTest, ChildRecordsPropagateUntilOff) {
  auto top = std::make_shared<MemoryLogHandler>();
  auto mid = std::make_shared<MemoryLogHandler>();
  Logger& root = Logger::get("logtest");
  Logger& parent = Logger::get("logtest.parent");
  Logger& child = Logger::get("logtest.parent.child");
  EXPECT_EQ(child.parent(), &parent);
  root.add_handler(top);
  parent.add_handler(mid);
  parent.set_level(LogLevel::Debug);

  child.debug("hello {}", 1);
  EXPECT_TRUE(mid->contains("hello 1"));
  EXPECT_TRUE(top->contains("hello 1"));

  parent.set_propagate(false);
  child.warning("stop here");
  EXPECT_TRUE(mid->contains("stop here"));
  EXPECT_FALSE(top->contains("stop here"));

  parent.set_level(LogLevel::Info);
  child.debug("hidden");
  EXPECT_FALSE(mid->contains("hidden"));
  root.remove_handler(top);
  parent.remove_handler(mid);
}

TEST(LoggingTest, LoggableTextIsShortAndOneLine) {
  EXPECT_EQ(loggable("caf\xC3\xA9 ok"), "caf\xC3\xA9 ok");
  EXPECT_EQ(loggable("a\nb\x01\x7F\xFF"), "a\\x0ab\\x01\\x7f\\xff");
  EXPECT_EQ(loggable("abcdef", 4), "abcd...[2 more bytes]");
  EXPECT_EQ(loggable("ab\xF0\x9F\x98\x80", 4), "ab...[4 more bytes]");  // never half a character
}


// A file handler whose writes fail: the records are counted as lost, never
// raised, so whatever logged them goes on.
TEST(FileLogHandlerTest, UnwritableLinesCountedNotRaised) {
  auto full = std::make_shared<FileLogHandler>("/dev/full");
  Logger& log = Logger::get("logtest.full");
  log.set_level(LogLevel::Debug);
  log.set_propagate(false);
  log.add_handler(full);
  EXPECT_NO_THROW({
    log.debug("one");
    log.info("two");
    log.warning("three");
  });
  EXPECT_EQ(full->lost_lines(), 3u);
  log.clear_handlers();
  EXPECT_EQ(full->lost_lines(), 3u);  // closing could not write the note either
}

// Ignores SIGXFSZ and lowers the file-size limit while it lives: a write
// beyond the limit then fails with EFBIG, as on a full disk.
class FileSizeLimit {
 public:
  FileSizeLimit() {
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  void set(rlim_t bytes) {
    rlimit l = old_;
    l.rlim_cur = bytes;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &l), 0);
  }
  void lift() { ::setrlimit(RLIMIT_FSIZE, &old_); }

 private:
  rlimit old_{};
  sighandler_t old_handler_{};
};

TEST(FileLogHandlerTest, FirstLineAfterLossSaysHowMany) {
  const std::string path = ::testing::TempDir() + "lost_lines_" + std::to_string(::getpid()) + ".log";
  std::remove(path.c_str());
  auto handler = std::make_shared<FileLogHandler>(path);
  Logger& log = Logger::get("logtest.limit");
  log.set_level(LogLevel::Debug);
  log.set_propagate(false);
  log.add_handler(handler);
  FileSizeLimit limit;

  log.info("first");
  const std::string before = read_file(path);
  limit.set(before.size() + 10);  // the next record is cut after 10 bytes
  log.info("cut");
  log.info("lost");
  log.warning("lost too");
  EXPECT_EQ(handler->lost_lines(), 3u);
  limit.lift();
  log.info("back");
  log.info("again");
  EXPECT_EQ(handler->lost_lines(), 0u);

  const std::string after = read_file(path);
  ASSERT_EQ(after.substr(0, before.size()), before);
  const std::vector<std::string> lines = lines_of(after.substr(before.size()));
  ASSERT_EQ(lines.size(), 4u) << after;
  EXPECT_EQ(lines[0].size(), 10u);  // the cut record, ended before the note
  EXPECT_TRUE(lines[1].ends_with(
      " - logtest.limit - WARNING - 3 report log lines could not be written (File too large)"))
      << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" - logtest.limit - INFO - back")) << lines[2];
  EXPECT_TRUE(lines[3].ends_with(" - logtest.limit - INFO - again")) << lines[3];

  // A loss that lasts until the handler is closed is told on closing, when
  // the file takes writes again.
  limit.set(after.size());
  log.debug("lost at the end");
  limit.lift();
  log.clear_handlers();
  const std::vector<std::string> last = lines_of(read_file(path).substr(after.size()));
  ASSERT_EQ(last.size(), 1u);
  EXPECT_TRUE(last[0].ends_with(" - WARNING - 1 report log line could not be written (File too large)")) << last[0];
  std::remove(path.c_str());
}

}  // namespace
}  // namespace relvo
