// The bodies' budget without sockets: reservations, the part kept for small
// calls, geometric growth into the room there is, the schedule a body keeps
// to, and making room: the room ahead of unknown lengths' bytes given back,
// then those furthest behind cut; then a random mix of all of it checked
// against a simple model.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "conductor/transport/body_budget.hpp"

namespace relvo {
namespace {

using namespace std::chrono_literals;
using Share = BodyBudget::Share;

SteadyTime at(std::chrono::milliseconds t) { return SteadyTime{} + 1000h + t; }

// The connections behind the shares: the bytes each has brought and how many
// more wait unread, which were cut, which gave room back (or kept it all for
// want of memory), and how often a socket was asked.
struct FakeHolders : BodyBudget::Holders {
  explicit FakeHolders(BodyBudget& b) : budget(b) {}
  void bring(Share& s, std::size_t n) {
    budget.count(s, n);
    brought[&s] += n;
  }
  std::size_t unread(const Share& s) override {
    ++looks;
    auto it = waiting.find(&s);
    return it == waiting.end() ? 0 : it->second;
  }
  void cut_behind(Share& s) override {
    cut.push_back(&s);
    budget.release(s);
  }
  std::size_t kept_after_giving_back(const Share& s) override { return brought[&s]; }
  std::size_t give_back(Share& s) override {
    gave_back.push_back(&s);
    return short_of_memory.count(&s) ? s.held() : brought[&s];
  }
  BodyBudget& budget;
  std::map<const Share*, std::size_t> brought;
  std::map<const Share*, std::size_t> waiting;
  std::vector<Share*> cut;
  std::vector<Share*> gave_back;
  std::set<const Share*> short_of_memory;  // these keep all they hold when they give room back
  std::size_t looks = 0;
};

BodyBudget::Options small_budget() {
  BodyBudget::Options o;
  o.total = 1000;
  o.small_body = 100;
  o.kept_for_small = 300;
  o.ceiling = 10s;
  return o;
}

// Where the room is, with no body ever behind.
BodyBudget::Options without_ceiling(BodyBudget::Options o) {
  o.ceiling.reset();
  return o;
}

TEST(BodyBudgetTest, AnnouncedLengthsAreReservedAndLargeOnesLeaveThePartKeptForSmallCalls) {
  BodyBudget budget(without_ceiling(small_budget()));
  FakeHolders holders(budget);
  Share a, b, c, small[4], one_more, zero;
  for (Share* s : {&a, &b, &c, &small[0], &small[1], &small[2], &small[3], &one_more, &zero}) budget.begin(*s, at(0s));
  EXPECT_TRUE(budget.reserve(a, 400, at(0s), holders));
  EXPECT_TRUE(budget.reserve(b, 300, at(0s), holders));
  EXPECT_EQ(budget.in_flight(), 700u);
  EXPECT_FALSE(budget.reserve(c, 101, at(0s), holders));  // would reach into the 300 kept for small calls
  EXPECT_EQ(c.held(), 0u);
  for (Share& s : small) EXPECT_TRUE(budget.reserve(s, 75, at(0s), holders));  // small calls take all of it
  EXPECT_FALSE(budget.reserve(one_more, 1, at(0s), holders));  // the whole budget is held
  EXPECT_EQ(budget.in_flight(), 1000u);
  EXPECT_TRUE(holders.cut.empty());
  // Small calls in flight count against large bodies too: with 300 + 300 held, 101 more is too much.
  budget.release(a);
  EXPECT_FALSE(budget.reserve(c, 101, at(0s), holders));
  for (Share& s : small) budget.release(s);
  EXPECT_TRUE(budget.reserve(c, 101, at(0s), holders));
  EXPECT_EQ(budget.in_flight(), 401u);
  EXPECT_TRUE(budget.reserve(zero, 0, at(0s), holders));
  EXPECT_EQ(budget.holders(), 2u);  // an empty body holds nothing
}

TEST(BodyBudgetTest, AShareOfUnknownLengthGrowsGeometricallyIntoTheRoomThereIs) {
  BodyBudget::Options o = without_ceiling({});
  o.total = 1u << 20;
  o.small_body = 0;
  o.kept_for_small = 0;
  BodyBudget budget(o);
  FakeHolders holders(budget);
  // A body that comes a byte at a time to 300,000 bytes: a handful of growths.
  Share s;
  budget.begin(s, at(0s));
  int growths = 0;
  for (std::size_t size = 1; size <= 300'000; ++size) {
    if (size <= s.held()) continue;
    ASSERT_GT(budget.grow(s, size, 500'000, at(0s), holders), 0u) << size;
    ++growths;
  }
  EXPECT_LE(growths, 8);  // 4096 doubled to 524,288 at most, capped at the limit

  // Near a full budget the share takes what room there is, and is refused
  // only when the bytes it has brought do not fit: no copy of the whole
  // body for every piece on the way.
  // The room s holds beyond the 300,000 bytes it brought it gives back.
  holders.bring(s, 300'000);
  Share other, t, u;
  for (Share* x : {&other, &t, &u}) budget.begin(*x, at(0s));
  ASSERT_TRUE(budget.reserve(other, o.total - 500'000, at(0s), holders));  // all but what s holds
  const std::size_t room = o.total - budget.in_flight() + s.held() - 300'000;
  std::size_t copied = 0;  // bytes a body would copy at its growths
  std::size_t size = 1;
  for (; size <= 300'000; ++size) {
    if (size <= t.held()) continue;
    const std::size_t before = t.held();
    if (budget.grow(t, size, 500'000, at(0s), holders) == 0) break;
    copied += before;
  }
  EXPECT_EQ(size, room + 1);  // refused at the first byte beyond the room, not before
  EXPECT_EQ(t.held(), room);
  EXPECT_EQ(s.held(), 300'000u);
  EXPECT_LT(copied, 2 * size);
  EXPECT_EQ(budget.in_flight(), o.total);
  // Past the limit, never.
  EXPECT_EQ(budget.grow(u, 500'001, 500'000, at(0s), holders), 0u);
}

TEST(BodyBudgetTest, ABodyThatFitsIsNeverRefusedForTheWayItIsSent) {
  const BodyBudget::Options o = without_ceiling({});  // 64 MiB, 8 MiB kept for bodies of at most 64 KiB
  constexpr std::size_t kMiB = 1u << 20;
  struct Case {
    const char* what;
    std::size_t large_held;  // held by large bodies meanwhile, none of which may be cut
    std::size_t length;      // a body of unknown length, sent ...
    std::size_t piece;       // ... in pieces of this size
  };
  const Case cases[] = {
      {"a small call in pieces of 6,000", 56 * kMiB, 50'000, 6'000},
      {"a small call in pieces of 12,000", 56 * kMiB, 50'000, 12'000},
      {"a small call a byte at a time", 56 * kMiB, 65'536, 1},
      {"a large call that fits the room left", 56 * kMiB - 6'200'000, 4'280'000, 65'536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BodyBudget budget(o);
    FakeHolders holders(budget);
    std::vector<std::unique_ptr<Share>> large;
    for (std::size_t held = 0; held < c.large_held;) {
      large.push_back(std::make_unique<Share>());
      budget.begin(*large.back(), at(0s));
      const std::size_t n = std::min(8 * kMiB, c.large_held - held);
      ASSERT_TRUE(budget.reserve(*large.back(), n, at(0s), holders));
      held += n;
    }
    Share body;
    budget.begin(body, at(0s));
    for (std::size_t size = c.piece; size < c.length + c.piece; size += c.piece) {
      const std::size_t needed = std::min(size, c.length);
      if (needed > body.held()) {
        ASSERT_GE(budget.grow(body, needed, 8 * kMiB, at(0s), holders), needed) << needed;
      }
    }
    EXPECT_TRUE(holders.cut.empty());
    budget.release(body);
    for (auto& s : large) budget.release(*s);
  }
}

// The schedule: a body is on time while what it has brought (its unread
// bytes included) is at least its length times the part of its ceiling
// that has passed.
TEST(BodyBudgetTest, ABodyIsBehindWhenItHasBroughtLessThanTheLineFromItsHeaderToItsCeiling) {
  const BodyBudget::Options o;  // 60 s ceiling
  constexpr std::size_t kMiB = 1u << 20;
  struct Case {
    const char* what;
    std::size_t length;                // announced; 0: unknown
    std::uint64_t first;               // bytes at once
    std::uint64_t per_100ms;           // then every 100 ms ...
    std::chrono::milliseconds from;    // ... from this time ...
    std::chrono::milliseconds until;   // ... until this time
    std::size_t unread;                // more that wait unread when it is looked at
    std::chrono::milliseconds looked_at;
    double behind;                     // bytes
  };
  const Case cases[] = {
      {"on the line", 60'000, 30'000, 0, 0s, 0s, 0, 30s, 0},
      {"a byte under it", 60'000, 29'999, 0, 0s, 0s, 0, 30s, 1},
      {"its unread bytes count as come", 60'000, 29'000, 0, 0s, 0s, 1'000, 30s, 0},
      {"no byte yet, at its first moment", 60'000, 0, 0, 0s, 0s, 0, 0s, 0},
      {"no byte yet, a millisecond after its header", 60'000, 0, 0, 0s, 0s, 0, 1ms, 1},
      {"8 MiB with no byte yet, a millisecond after its header", 8 << 20, 0, 0, 0s, 0s, 0, 1ms, 139},
      {"a call of 100 bytes owes its first byte only after 0.6 s", 100, 0, 0, 0s, 0s, 0, 599ms, 0},
      {"... and is behind then", 100, 0, 0, 0s, 0s, 0, 600ms, 1},
      {"8 MiB at 600 B/s", 8 * kMiB, 0, 60, 0s, 10s, 0, 10s, 8 * kMiB / 6.0 - 6'000},
      {"credit: 1 MB of 4 MB at once, then a pause of 7 s", 4'000'000, 1'000'000, 0, 0s, 0s, 0, 7s,
       4'000'000 * 7 / 60.0 - 1'000'000},
      {"credit runs out at a quarter of the ceiling", 4'000'000, 1'000'000, 0, 0s, 0s, 0, 16s,
       4'000'000 * 16 / 60.0 - 1'000'000},
      {"all but 10 bytes at once, then nothing for 50 s", 8 * kMiB, 8 * kMiB - 10, 0, 0s, 0s, 0, 50s,
       8 * kMiB * 50 / 60.0 - (8 * kMiB - 10)},
      {"past its ceiling with bytes missing", 8 * kMiB, 0, 10'000, 0s, 60s, 0, 61s, 8 * kMiB - 6'000'000},
      {"a body of unknown length owes nothing", 0, 0, 0, 0s, 0s, 0, 30s, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BodyBudget budget(o);
    FakeHolders holders(budget);
    Share s;
    budget.begin(s, at(0s));
    if (c.length) {
      ASSERT_TRUE(budget.reserve(s, c.length, at(0s), holders));
    }
    if (c.first) holders.bring(s, c.first);
    for (auto t = c.from; t < c.until && c.per_100ms; t += 100ms) holders.bring(s, c.per_100ms);
    const double behind = budget.behind(s, at(c.looked_at), c.unread);
    if (c.behind > 0)
      EXPECT_NEAR(behind, c.behind, 1.0);
    else
      EXPECT_LE(behind, 0.0);
    budget.release(s);
  }
  // Without a ceiling no body is ever behind.
  BodyBudget::Options endless;
  endless.ceiling.reset();
  BodyBudget budget(endless);
  FakeHolders holders(budget);
  Share s;
  budget.begin(s, at(0s));
  ASSERT_TRUE(budget.reserve(s, 8 * kMiB, at(0s), holders));
  EXPECT_LE(budget.behind(s, at(600s)), 0.0);
  budget.release(s);
}

TEST(BodyBudgetTest, ABodyThatKeepsAPaceThatBringsItInOnTimeFromItsFirstByteIsNeverBehind) {
  const BodyBudget::Options o;  // 60 s ceiling
  // Pieces every `step` from the first moment, at paces that bring the body
  // in at 59 s, at 34 s (8 MiB at 250 kB/s), at 27 s (8 MB at 300 kB/s) and at once; and a body
  // that sends its first half at once and pauses half its ceiling.
  struct Case {
    std::size_t length;
    double rate;  // bytes a second
    std::chrono::milliseconds step;
  };
  const Case cases[] = {{8u << 20, (8u << 20) / 59.0, 100ms},
                        {8u << 20, 250'000, 100ms},
                        {8'000'000, 300'000, 50ms},
                        {65'536, 65'536 / 59.0, 1s},
                        {1'000, 1'000, 1s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length / c.rate);
    BodyBudget budget(o);
    FakeHolders holders(budget);
    Share s;
    budget.begin(s, at(0s));
    ASSERT_TRUE(budget.reserve(s, c.length, at(0s), holders));
    std::uint64_t sent = 0;
    for (auto t = 0ms; sent < c.length; t += c.step) {
      const auto due = std::min<std::uint64_t>(
          c.length, static_cast<std::uint64_t>(c.rate * std::chrono::duration<double>(t + c.step).count()));
      holders.bring(s, due - sent);  // what the pace brings by the next step, sent at once
      sent = due;
      for (auto look = t; look < t + c.step; look += c.step / 4) ASSERT_LE(budget.behind(s, at(look)), 0.0) << look.count();
    }
    budget.release(s);
  }
  BodyBudget budget(o);
  FakeHolders holders(budget);
  Share half;
  budget.begin(half, at(0s));
  ASSERT_TRUE(budget.reserve(half, 1'000'000, at(0s), holders));
  holders.bring(half, 500'000);
  EXPECT_LE(budget.behind(half, at(30s)), 0.0);
  EXPECT_GT(budget.behind(half, at(30001ms)), 0.0);
  budget.release(half);
}

// Three holders of a 10 s ceiling, looked at 4 s after their headers, when
// the line stands at 40% of their lengths: the first is 119 bytes behind,
// the second 70, and the third ahead.
struct BodyBudgetBehindTest : ::testing::Test {
  BodyBudget budget{small_budget()};
  FakeHolders holders{budget};
  Share furthest, behind, ahead;

  void SetUp() override {
    for (Share* s : {&furthest, &behind, &ahead}) budget.begin(*s, at(0s));
    ASSERT_TRUE(budget.reserve(furthest, 300, at(0s), holders));
    ASSERT_TRUE(budget.reserve(behind, 200, at(0s), holders));
    ASSERT_TRUE(budget.reserve(ahead, 200, at(0s), holders));
    holders.bring(furthest, 1);
    holders.bring(behind, 10);
    holders.bring(ahead, 150);
  }
};

TEST_F(BodyBudgetBehindTest, MakingRoomCutsThoseFurthestBehindFirstAndOnlyAsManyAsNeeded) {
  EXPECT_NEAR(budget.behind(furthest, at(4s)), 119, 1e-6);
  EXPECT_NEAR(budget.behind(behind, at(4s)), 70, 1e-6);
  EXPECT_LT(budget.behind(ahead, at(4s)), 0);
  holders.waiting[&furthest] = 5;  // a few bytes waiting unread do not spare a body far behind
  Share asking;  // 700 held, no room under the 700 that large bodies may hold: 150 needs one cut
  budget.begin(asking, at(4s));
  EXPECT_TRUE(budget.reserve(asking, 150, at(4s), holders));
  EXPECT_EQ(holders.cut, (std::vector<Share*>{&furthest}));
  EXPECT_EQ(budget.in_flight(), 550u);
  // Two more: the one behind goes for the first; the one ahead is never cut.
  Share second, third;
  budget.begin(second, at(4s));
  budget.begin(third, at(4s));
  EXPECT_TRUE(budget.reserve(second, 200, at(4s), holders));
  EXPECT_FALSE(budget.reserve(third, 250, at(4s), holders));
  EXPECT_EQ(holders.cut, (std::vector<Share*>{&furthest, &behind}));
}

TEST_F(BodyBudgetBehindTest, NoBodyIsCutWhenCuttingEveryOneBehindWouldNotBeEnough) {
  Share asking;  // needs 700 - (700 - 600) = 600 freed; those behind hold 500
  budget.begin(asking, at(4s));
  EXPECT_FALSE(budget.reserve(asking, 600, at(4s), holders));
  EXPECT_TRUE(holders.cut.empty());
  EXPECT_EQ(budget.in_flight(), 700u);
}

TEST_F(BodyBudgetBehindTest, BytesWaitingUnreadCountAsComeAndTheNextBehindGoes) {
  // All the furthest lacks has come and waits unread: the server's delay, so the next one behind goes.
  holders.waiting[&furthest] = 119;
  Share asking;
  budget.begin(asking, at(4s));
  EXPECT_TRUE(budget.reserve(asking, 150, at(4s), holders));
  EXPECT_EQ(holders.cut, (std::vector<Share*>{&behind}));
  // Unread bytes that leave it behind tell only that: the order is that of the bytes read.
  holders.waiting[&furthest] = 100;  // 19 behind at 4 s, 119 by the bytes read
  Share small;                       // 40 behind at 4 s
  budget.begin(small, at(0s));
  ASSERT_TRUE(budget.reserve(small, 100, at(0s), holders));  // into the part kept for small calls
  budget.release(asking);
  Share more;  // 300 to free: the furthest is enough
  budget.begin(more, at(4s));
  EXPECT_TRUE(budget.reserve(more, 400, at(4s), holders));
  EXPECT_EQ(holders.cut, (std::vector<Share*>{&behind, &furthest}));
  EXPECT_EQ(budget.in_flight(), 700u);
}

TEST(BodyBudgetTest, BodiesOfUnknownLengthGiveBackTheRoomAheadOfTheirBytesBeforeAnyBodyIsCut) {
  BodyBudget budget(small_budget());  // 700 for large bodies; 10 s ceiling
  FakeHolders holders(budget);
  Share chunked, late, asking, larger, largest;
  for (Share* s : {&chunked, &late}) budget.begin(*s, at(0s));
  holders.bring(chunked, 260);
  ASSERT_EQ(budget.grow(chunked, 260, 500, at(0s), holders), 500u);  // 240 ahead of its bytes
  ASSERT_TRUE(budget.reserve(late, 200, at(0s), holders));           // nothing of it comes: behind
  // At 9 s the chunked body is far from what it holds, but owes nothing.
  EXPECT_LE(budget.behind(chunked, at(9s)), 0.0);
  // 200 fit once the room ahead is given back: nobody is cut.
  budget.begin(asking, at(9s));
  ASSERT_TRUE(budget.reserve(asking, 200, at(9s), holders));
  EXPECT_EQ(holders.gave_back, (std::vector<Share*>{&chunked}));
  EXPECT_EQ(chunked.held(), 260u);
  EXPECT_TRUE(holders.cut.empty());
  // A share that still cannot fit with every body behind cut changes nothing.
  budget.begin(largest, at(9s));
  EXPECT_FALSE(budget.reserve(largest, 450, at(9s), holders));
  EXPECT_TRUE(holders.cut.empty());
  // One that fits when the body behind is cut too: the room ahead goes first, then the cut.
  budget.release(asking);
  holders.bring(chunked, 100);
  ASSERT_EQ(budget.grow(chunked, 360, 500, at(9s), holders), 500u);  // room ahead again
  holders.gave_back.clear();
  budget.begin(larger, at(9s));
  EXPECT_TRUE(budget.reserve(larger, 150, at(9s), holders));
  EXPECT_EQ(holders.gave_back, (std::vector<Share*>{&chunked}));
  EXPECT_EQ(holders.cut, (std::vector<Share*>{&late}));
  EXPECT_EQ(budget.in_flight(), 510u);
  // The chunked body grows again only into the room there is, and is refused
  // only when the bytes it has brought do not fit.
  holders.bring(chunked, 100);
  EXPECT_EQ(budget.grow(chunked, 460, 700, at(9s), holders), 550u);
  holders.bring(chunked, 100);
  EXPECT_EQ(budget.grow(chunked, 560, 700, at(9s), holders), 0u);
  for (Share* s : {&chunked, &larger}) budget.release(*s);
}

TEST(BodyBudgetTest, CutsAreMadeOnlyWhenTheRoomIsThenThereWhateverTheRoomGivenBackKept) {
  // A chunked body holds 400 with 200 brought; two bodies of 150 are behind,
  // the first further. Giving room back frees 200, or, where memory is
  // short, nothing: then more must be cut, or none.
  struct Case {
    const char* what;
    std::size_t asking;  // 700 held, no room under the 700 that large bodies may hold
    bool short_of_memory;
    bool ok;
    int cut;                // the first this many of the two behind
    std::size_t in_flight;  // afterwards
  };
  for (const Case& c : {Case{"200 given back, one cut", 300, false, true, 1, 650},
                        {"nothing given back: the second is cut too", 300, true, true, 2, 700},
                        {"200 given back, two cut", 400, false, true, 2, 600},
                        {"nothing given back and both not enough: none cut", 400, true, false, 0, 700}}) {
    SCOPED_TRACE(c.what);
    BodyBudget budget(small_budget());
    FakeHolders holders(budget);
    Share chunked, further, behind, asking;
    for (Share* s : {&chunked, &further, &behind}) budget.begin(*s, at(0s));
    holders.bring(chunked, 200);
    ASSERT_EQ(budget.grow(chunked, 200, 400, at(0s), holders), 400u);
    ASSERT_TRUE(budget.reserve(further, 150, at(0s), holders));
    ASSERT_TRUE(budget.reserve(behind, 150, at(0s), holders));
    holders.bring(behind, 10);
    if (c.short_of_memory) holders.short_of_memory.insert(&chunked);
    budget.begin(asking, at(4s));
    EXPECT_EQ(budget.reserve(asking, c.asking, at(4s), holders), c.ok);
    const std::vector<Share*> order{&further, &behind};
    EXPECT_EQ(holders.cut, std::vector<Share*>(order.begin(), order.begin() + c.cut));
    EXPECT_EQ(budget.in_flight(), c.in_flight);
    for (Share* s : {&chunked, &further, &behind, &asking}) budget.release(*s);
  }
}

TEST(BodyBudgetTest, MakingRoomAsksTheSocketsOfTheBodiesItCutsAndOfAboutAsManyMoreAtMost) {
  // 1,000 bodies of 64 bytes, each the further behind the later it came;
  // of those furthest behind, some have what they lack waiting unread.
  BodyBudget::Options o;
  o.total = 64'000;
  o.small_body = 100;
  o.kept_for_small = 0;
  o.ceiling = 1000s;
  struct Case {
    const char* what;
    int on_time;         // of the last ones
    int every;           // every this many of them
    std::size_t asking;  // 64 bytes a cut
    bool ok;
  };
  const Case cases[] = {
      {"five on time, then two cuts", 5, 1, 100, true},
      {"forty on time: refused rather than all asked", 40, 1, 100, false},
      {"every other on time, a hundred cuts", 300, 2, 6'400, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BodyBudget budget(o);
    FakeHolders holders(budget);
    std::vector<std::unique_ptr<Share>> shares;
    for (int i = 0; i < 1000; ++i) {
      shares.push_back(std::make_unique<Share>());
      budget.begin(*shares.back(), at(0s));
      ASSERT_TRUE(budget.reserve(*shares.back(), 64, at(0s), holders));
      holders.bring(*shares.back(), 63 - static_cast<std::size_t>(i) * 63 / 1000);
      if (i >= 1000 - c.on_time && i % c.every == 0) holders.waiting[shares.back().get()] = 64;
    }
    holders.looks = 0;
    Share asking;
    budget.begin(asking, at(1000s));
    EXPECT_EQ(budget.reserve(asking, c.asking, at(1000s), holders), c.ok);
    if (c.ok) {
      EXPECT_EQ(holders.cut.size(), (c.asking + 63) / 64);
      for (Share* s : holders.cut) EXPECT_FALSE(holders.waiting.count(s));
      EXPECT_LE(holders.looks, 2 * holders.cut.size() + 8);
    } else {
      EXPECT_TRUE(holders.cut.empty());
      EXPECT_EQ(holders.looks, 9u);
    }
    if (c.every == 1 && c.ok) {
      EXPECT_EQ(holders.cut[0], shares[1000 - c.on_time - 1].get());
    }
    for (auto& s : shares) budget.release(*s);
    budget.release(asking);
  }
}

// A random mix of bodies beginning, bringing bytes, growing, being cut and
// going, checked against a model that keeps the same books the plain way.
TEST(BodyBudgetTest, ARandomMixKeepsTheModelsBooks) {
  const BodyBudget::Options o = small_budget();
  constexpr std::size_t kLimit = 500;
  std::mt19937 random(20261215);
  for (int round = 0; round < 30; ++round) {
    BodyBudget budget(o);
    FakeHolders holders(budget);
    struct Body {
      std::unique_ptr<Share> share = std::make_unique<Share>();
      SteadyTime since;
      std::size_t length = 0;  // announced; 0: unknown
      std::uint64_t received = 0;
      std::size_t held = 0;
    };
    std::vector<Body> bodies;
    auto now = at(0s);
    // How far behind its line a body is, its unread bytes counted.
    auto behind = [&](const Body& b, std::size_t unread) {
      if (b.length == 0) return 0.0;
      const double passed = std::clamp(std::chrono::duration<double>(now - b.since) / *o.ceiling, 0.0, 1.0);
      return std::floor(static_cast<double>(b.length) * passed) - static_cast<double>(b.received + unread);
    };
    auto sum_held = [&] {
      std::size_t sum = 0;
      for (const Body& b : bodies) sum += b.held;
      return sum;
    };
    // Before a share is asked for: how far behind each is, its unread bytes counted.
    struct Seen {
      double behind;
      double read_behind;  // by the bytes read, its unread ones left out
      std::size_t held;
      std::size_t ahead;  // room held ahead of the bytes of a body of unknown length
    };
    auto seen = [&] {
      std::map<const Share*, Seen> all;
      for (const Body& x : bodies) {
        const auto w = holders.waiting.find(x.share.get());
        all[x.share.get()] = {behind(x, w == holders.waiting.end() ? 0 : w->second), behind(x, 0), x.held,
                              x.length == 0 && x.held > x.received ? x.held - x.received : 0};
      }
      return all;
    };
    // The most a share of `size` may make of the budget, the others as they are.
    auto ceiling_for = [&](std::size_t size) { return size <= o.small_body ? o.total : o.total - o.kept_for_small; };
    // Checks what making room did for `asking`, which wanted its share to come to `size` and got it or not.
    auto check_room = [&](const Share* asking, std::size_t size, bool ok, const std::map<const Share*, Seen>& before,
                          std::size_t others_before) {
      const std::size_t deficit = size + others_before > ceiling_for(size) ? size + others_before - ceiling_for(size) : 0;
      std::size_t ahead = 0, could_free = 0;
      for (const auto& [share, m] : before)
        if (share != asking) {
          ahead += m.ahead;
          if (m.behind > 0) could_free += m.held;
        }
      if (!ok) {
        EXPECT_TRUE(holders.cut.empty()) << "bodies were cut for a share that was refused all the same";
        EXPECT_TRUE(holders.gave_back.empty()) << "room was given back for a share that was refused all the same";
        EXPECT_GT(deficit, ahead + could_free) << "refused though cutting those behind would have done";
        return;
      }
      if (!holders.cut.empty()) {
        // The room ahead of bytes was given back first, all of it, before any cut.
        std::set<const Share*> gave(holders.gave_back.begin(), holders.gave_back.end());
        for (const auto& [share, m] : before)
          if (share != asking && m.ahead > 0) {
            EXPECT_TRUE(gave.count(share)) << "a cut came before room ahead";
          }
        std::size_t freed = 0;
        double least = 1e300;
        for (Share* s : holders.cut) {
          EXPECT_GT(before.at(s).behind, 0) << "a body was cut that was on time, its unread bytes counted";
          EXPECT_LE(before.at(s).read_behind, least) << "cut out of order";
          freed += before.at(s).held;
          least = std::min(least, before.at(s).read_behind);
        }
        EXPECT_GE(ahead + freed, deficit);
        EXPECT_LT(ahead + freed - before.at(holders.cut.back()).held, deficit) << "more were cut than needed";
        // None left uncut that was behind was further behind than one cut.
        for (const Body& x : bodies)
          if (x.share.get() != asking && x.held > 0 && before.at(x.share.get()).behind > 0 &&
              std::find(holders.cut.begin(), holders.cut.end(), x.share.get()) == holders.cut.end()) {
            EXPECT_LE(before.at(x.share.get()).read_behind, least) << "one further behind was left uncut";
          }
        EXPECT_LE(holders.looks, 2 * holders.cut.size() + 8) << "sockets were asked beyond those cut and a few";
      }
      for (Share* s : holders.cut)
        for (Body& x : bodies)
          if (x.share.get() == s) x.held = 0;
      for (Share* s : holders.gave_back)
        for (Body& x : bodies)
          if (x.share.get() == s) {
            EXPECT_EQ(x.length, 0u) << "a body of announced length was asked to give room back";
            x.held = std::min<std::size_t>(x.held, x.received);
          }
    };
    auto fresh = [&] {
      holders.cut.clear();
      holders.gave_back.clear();
      holders.looks = 0;
    };

    for (int step = 0; step < 400; ++step) {
      now += std::chrono::milliseconds(random() % 700);
      const int what = static_cast<int>(random() % 10);
      if (what < 3 || bodies.empty()) {  // a body begins, announcing its length or not
        Body b;
        b.since = now;
        budget.begin(*b.share, now);
        const bool announced = random() % 2;
        const std::size_t length = random() % 3 == 0 ? random() % 100 + 1 : random() % kLimit + 1;
        fresh();
        const auto before = seen();
        const std::size_t others_before = sum_held();
        bool ok;
        if (announced) {
          b.length = length;
          ok = budget.reserve(*b.share, length, now, holders);
          if (ok) b.held = length;
        } else {
          b.received = length;  // what it has brought so far, which it must hold
          holders.brought[b.share.get()] = length;
          budget.count(*b.share, length);
          const std::size_t got = budget.grow(*b.share, length, kLimit, now, holders);
          ok = got > 0;
          if (ok) {
            EXPECT_GE(got, length);
            EXPECT_LE(got, kLimit);
          }
          b.held = got;
        }
        check_room(b.share.get(), length, ok, before, others_before);
        bodies.push_back(std::move(b));
        if (bodies.back().held > o.small_body) {
          EXPECT_LE(sum_held(), o.total - o.kept_for_small);
        }
      } else if (what < 6) {  // bytes come: within its length, or, of unknown length, within what it holds
        Body& b = bodies[random() % bodies.size()];
        const std::size_t room = b.length ? b.length - std::min<std::size_t>(b.length, b.received)
                                          : b.held - std::min<std::size_t>(b.held, b.received);
        const std::uint64_t n = std::min<std::uint64_t>(room, random() % 40);
        holders.bring(*b.share, n);
        b.received += n;
      } else if (what < 8) {  // a body of unknown length has brought more than it holds
        Body& b = bodies[random() % bodies.size()];
        if (b.length || b.held == 0 || b.held >= kLimit) continue;
        const std::size_t needed = std::min(kLimit, b.held + 1 + random() % 60);
        holders.bring(*b.share, needed - b.received);
        b.received = needed;
        fresh();
        const auto before = seen();
        const std::size_t others_before = sum_held() - b.held;
        const std::size_t got = budget.grow(*b.share, needed, kLimit, now, holders);
        if (got) {
          EXPECT_GE(got, needed);
          EXPECT_LE(got, kLimit);
          b.held = got;
        }
        check_room(b.share.get(), needed, got > 0, before, others_before);
      } else {  // a body goes; its connection is gone with it
        const std::size_t i = random() % bodies.size();
        budget.release(*bodies[i].share);
        bodies.erase(bodies.begin() + static_cast<std::ptrdiff_t>(i));
      }
      holders.waiting.clear();
      if (!bodies.empty() && random() % 4 == 0)
        holders.waiting[bodies[random() % bodies.size()].share.get()] = random() % 200;
      for (const Body& b : bodies) ASSERT_EQ(b.share->held(), b.held);
      ASSERT_EQ(budget.in_flight(), sum_held());
      ASSERT_LE(budget.in_flight(), o.total);
    }
    for (Body& b : bodies) budget.release(*b.share);
    EXPECT_EQ(budget.in_flight(), 0u);
    EXPECT_EQ(budget.holders(), 0u);
  }
}

}  // namespace
}  // namespace relvo
