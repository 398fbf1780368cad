// The bounded log of what callers cause, on a clock of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "conductor/transport/refusal_log.hpp"

namespace relvo {
namespace {

using namespace std::chrono_literals;

// Every test moment lies 1000 hours past the clock's zero, so the tests speak only of offsets such
// as 0 ms or 60 s.
SteadyTime log_time(std::chrono::milliseconds t) { return SteadyTime{} + 1000h + t; }

// The log under test writes each line into `lines` through its callback and spaces the lines of
// one kind 60 s apart, so tests compare the exact text written.
struct RefusalLogTest : ::testing::Test {
  std::vector<std::string> lines;
  RefusalLog log{60s, [this](const std::string& line) { lines.push_back(line); }};

  // The key "peer " + user keeps each user's refusals apart. The first maker gives the full line.
  // The second gives the counted line for n refusals and copies `user` because counts are written
  // later, from tell_due or at the stop.
  void refuse(const std::string& user, std::chrono::milliseconds when) {
    log.note("peer " + user, log_time(when), [&] { return "refused a connection of local user " + user; },
             [user](std::uint64_t n) { return std::to_string(n) + " connections of uid " + user + " refused"; });
  }
};

TEST_F(RefusalLogTest, EachKindIsToldInFullOnceAndThenCountedAMinuteApart) {
  // User 1000 is refused at 0 through 999 ms: the first refusal is told in full, and the other 999
  // wait to be counted.
  for (int i = 0; i < 1000; ++i) refuse("1000", std::chrono::milliseconds(i));
  // User 1001 is refused twice at 500 and 501 ms: one full line, one refusal counted.
  refuse("1001", 500ms);
  refuse("1001", 501ms);
  // Each user's first refusal, named, and nothing more within the minute.
  EXPECT_EQ(lines, (std::vector<std::string>{"refused a connection of local user 1000",
                                             "refused a connection of local user 1001"}));
  // The earliest pending count is due a minute after user 1000's line at 0 ms; user 1001's count
  // comes due at 60.5 s.
  EXPECT_EQ(log.next_due(), log_time(60s));
  log.tell_due(log_time(59s));
  EXPECT_EQ(lines.size(), 2u);
  // At 60 s only user 1000's count is due; at 61 s user 1001's, which came due at 60.5 s, follows.
  log.tell_due(log_time(60s));
  log.tell_due(log_time(61s));
  EXPECT_EQ(lines, (std::vector<std::string>{"refused a connection of local user 1000",
                                             "refused a connection of local user 1001",
                                             "999 connections of uid 1000 refused",
                                             "1 connections of uid 1001 refused"}));
  EXPECT_EQ(log.next_due(), std::nullopt);
  // A refusal a minute after the last line is told at once, counted.
  refuse("1000", 120s);
  EXPECT_EQ(lines.back(), "1 connections of uid 1000 refused");
  EXPECT_EQ(log.next_due(), std::nullopt);
}

// Notes at 0, 1 and 2 s give one full line and two pending refusals, written only when `stopping`
// is destroyed at the closing brace.
TEST_F(RefusalLogTest, CountsStillPendingAreWrittenAtTheStop) {
  {
    RefusalLog stopping{60s, [this](const std::string& line) { lines.push_back(line); }};
    for (int i = 0; i < 3; ++i)
      stopping.note("budget", log_time(std::chrono::seconds(i)), [] { return std::string("request refused"); },
                    [](std::uint64_t n) { return std::to_string(n) + " requests refused"; });
    EXPECT_EQ(lines, std::vector<std::string>{"request refused"});
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"request refused", "2 requests refused"}));
}

// Both a throwing writer and a throwing line maker are absorbed: note returns normally and nothing
// reaches `lines`.
TEST_F(RefusalLogTest, ALineThatCannotBeMadeOrWrittenIsLostQuietly) {
  RefusalLog failing{60s, [](const std::string&) { throw std::runtime_error("disk full"); }};
  failing.note("k", log_time(0s), [] { return std::string("first"); }, [](std::uint64_t) { return std::string("n"); });
  // At 61 s the minute is over, so a second write is tried, and its throw is absorbed too.
  failing.note("k", log_time(61s), [] { return std::string("first"); }, [](std::uint64_t) { return std::string("n"); });
  // The fixture's writer works here, but the maker throws bad_alloc, so no line exists to write.
  log.note("k", log_time(0s), []() -> std::string { throw std::bad_alloc(); }, [](std::uint64_t) { return std::string("n"); });
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace relvo
