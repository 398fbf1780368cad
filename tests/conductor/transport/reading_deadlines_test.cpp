// How long each part of a request may take, the linger's bounds, whether a
// client takes some of its answer between two looks, the queue of
// connections in time order and the spacing of the socket tables'
// readings, without sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "conductor/transport/http_endpoint.hpp"
#include "conductor/transport/reading_deadlines.hpp"

namespace relvo {
namespace {

using namespace std::chrono_literals;

SteadyTime moment(std::chrono::milliseconds t) { return SteadyTime{} + 1000h + t; }

TEST(ReadingDeadlinesTest, AllowanceGrowsWithBytes) {
  const ReadingAllowance header = HttpEndpointOptions{}.header_allowance, body = HttpEndpointOptions{}.body_allowance;
  struct Case {
    const ReadingAllowance& rule;
    std::uint64_t bytes;
    std::chrono::milliseconds allowed;
  };
  for (const Case& c : {Case{header, 0, 20s}, {header, 499, 20s}, {header, 500, 21s}, {header, 10'499, 40s},
                        {header, 10'000, 40s}, {header, 1'000'000, 40s}, {body, 0, 20s}, {body, 1'000, 22s},
                        {body, 19'999, 59s}, {body, 20'000, 60s}, {body, 8'000'000, 60s},
                        {body, ~std::uint64_t{0}, 60s}, {ReadingAllowance{1s, 0, std::nullopt}, 5'000, 1s},
                        {ReadingAllowance{1s, 1, std::nullopt}, ~std::uint64_t{0}, 1s + std::chrono::seconds(1ull << 32)}}) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes");
    EXPECT_EQ(c.rule.for_bytes(c.bytes), c.allowed);
    EXPECT_EQ(c.rule.due(moment(1s), c.bytes), moment(1s) + c.allowed);
  }
}

TEST(ReadingDeadlinesTest, TheSocketTablesAreReadAtOnceAfterAQuietSpellAndAFifthOfTheTimeAtMost) {
  TableReadings readings(40ms);
  EXPECT_TRUE(readings.may_read(moment(0ms)));
  // A reading for a connection that came alone: the next follows four times its length later, so
  // that connections coming one after another cannot keep the tables read.
  readings.read(moment(0ms), moment(50ms), 1);
  EXPECT_FALSE(readings.may_read(moment(249ms)));
  EXPECT_TRUE(readings.may_read(moment(250ms)));
  // A short one leaves the next connection that comes alone all but unhindered.
  readings.read(moment(250ms), moment(250ms) + 100us, 1);
  EXPECT_TRUE(readings.may_read(moment(251ms)));
  // A reading for several, which came together: the next is the interval away ...
  readings.read(moment(300ms), moment(301ms), 7);
  EXPECT_FALSE(readings.may_read(moment(340ms)));
  EXPECT_EQ(readings.next(), moment(341ms));
  // ... or, after a long reading of tables that list many sockets, four times its length.
  readings.read(moment(400ms), moment(420ms), 2);
  EXPECT_FALSE(readings.may_read(moment(499ms)));
  EXPECT_EQ(readings.next(), moment(500ms));
  // However connections come, readings take a fifth of the time at most.
  const std::chrono::nanoseconds start = readings.next() - SteadyTime{};
  std::chrono::nanoseconds reading{}, at = start;
  for (int i = 0; i < 1000; ++i) {
    const auto length = std::chrono::microseconds(100 + (i * 7919) % 50'000);
    at = std::max(at + std::chrono::microseconds((i * 104729) % 3'000), readings.next() - SteadyTime{});
    readings.read(SteadyTime{} + at, SteadyTime{} + at + length, 1 + i % 3);
    at += length;
    reading += length;
  }
  EXPECT_LE(reading * 5, at - start + 50ms);
}

TEST(ReadingDeadlinesTest, ALingerEndsAtItsWholeOrAfterItsQuiet) {
  const LingerBounds linger = HttpEndpointOptions{}.linger;
  EXPECT_EQ(linger.due(moment(0s), moment(0s)), moment(5s));     // nothing came since the answer
  EXPECT_EQ(linger.due(moment(0s), moment(20s)), moment(25s));   // bytes keep it going ...
  EXPECT_EQ(linger.due(moment(0s), moment(29s)), moment(30s));   // ... 30 s at most
  EXPECT_EQ(linger.bytes, 64u << 20);
  EXPECT_EQ(linger.bytes_unknown, 8u << 20);
}

TEST(ReadingDeadlinesTest, AClientTakesSomeOfItsAnswerWhenWhatItAcknowledgedOrReadGrew) {
  using Count = std::optional<std::uint64_t>;
  struct Look {
    Count acked, read;
    bool took;
  };
  struct Case {
    const char* what;
    std::vector<Look> looks;  // after a first look that found 1,000 acknowledged and 500 read
  };
  for (const Case& c : {
           Case{"it acknowledged more", {{1'500, 500, true}}},
           {"it read more, acknowledging nothing new", {{1'000, 900, true}}},
           {"neither grew", {{1'000, 500, false}}},
           {"no acknowledged count", {{std::nullopt, 900, false}}},
           {"no reading: the acknowledged bytes alone tell", {{1'000, std::nullopt, false}}},
           {"a look without a reading keeps the last: what was read later is compared with it",
            {{1'500, std::nullopt, true}, {1'500, 900, true}, {1'500, 900, false}}},
           {"nor does it make a reading that stood still look grown",
            {{1'500, std::nullopt, true}, {1'500, 500, false}}},
       }) {
    SCOPED_TRACE(c.what);
    AnswerTaking taking;
    taking.begin();
    EXPECT_TRUE(taking.took_some(1'000, 500));
    for (const Look& look : c.looks) EXPECT_EQ(taking.took_some(look.acked, look.read), look.took);
  }
  // A new answer compares with nothing: its first look knows only what was acknowledged.
  AnswerTaking taking;
  EXPECT_TRUE(taking.took_some(1'000, 500));
  taking.begin();
  EXPECT_FALSE(taking.took_some(0, 900));
}

struct Item {
  std::string name;
  Deadlines<Item>::Slot deadline;
};

TEST(ReadingDeadlinesTest, ItemsComeDueInTimeOrderOnceEach) {
  Deadlines<Item> queue;
  Item a{"a", {}}, b{"b", {}}, c{"c", {}};
  queue.arm(a, moment(3s));
  queue.arm(b, moment(1s));
  queue.arm(c, moment(2s));
  queue.arm_by(c, moment(5s));  // due earlier already: stays at 2 s
  queue.arm_by(a, moment(2500ms));
  queue.arm(b, moment(4s));  // moved, not added
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.next(), moment(2s));
  std::vector<std::string> due;
  while (Item* item = queue.pop_due(moment(3s))) due.push_back(item->name);
  EXPECT_EQ(due, (std::vector<std::string>{"c", "a"}));
  EXPECT_FALSE(a.deadline.armed());
  EXPECT_TRUE(b.deadline.armed());
  queue.disarm(b);
  queue.disarm(b);
  EXPECT_EQ(queue.pop_due(moment(10s)), nullptr);
  EXPECT_EQ(queue.next(), std::nullopt);
}

}  // namespace
}  // namespace relvo
