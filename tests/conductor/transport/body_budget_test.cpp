// The bodies' budget without sockets: reservations, the part kept for small
// calls, geometric growth into the room there is, how a body's pace is
// judged, and making room by cutting those furthest behind; then a random
// mix of all of it checked against a simple model.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

// The connections behind the shares: how many of their bytes wait unread,
// and which were cut.
struct FakeHolders : BodyBudget::Holders {
  explicit FakeHolders(BodyBudget& b) : budget(b) {}
  std::size_t unread(const Share& s) override {
    auto it = waiting.find(&s);
    return it == waiting.end() ? 0 : it->second;
  }
  void cut_slow(Share& s) override {
    cut.push_back(&s);
    budget.release(s);
  }
  BodyBudget& budget;
  std::map<const Share*, std::size_t> waiting;
  std::vector<Share*> cut;
};

BodyBudget::Options small_budget() {
  BodyBudget::Options o;
  o.total = 1000;
  o.small_body = 100;
  o.kept_for_small = 300;
  o.min_rate = 10;  // 20 bytes over the last two whole slots
  o.pace_slot = 1s;
  o.ceiling = 10s;
  return o;
}

// Where the room is, with no body slow: no ceiling, and all within their first slots.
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
  Share other, t, u;
  for (Share* x : {&other, &t, &u}) budget.begin(*x, at(0s));
  ASSERT_TRUE(budget.reserve(other, o.total - 500'000, at(0s), holders));  // 500,000 left, 300,000+ held by s
  const std::size_t room = o.total - budget.in_flight();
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

// How a body's pace is judged: the bytes it holds room for must be able to
// come before its ceiling at the pace it keeps, and it must keep the
// minimum pace once past its first slots.
TEST(BodyBudgetTest, ABodyIsSlowWhenItsPaceCannotBringItInBeforeItsCeiling) {
  BodyBudget::Options o;  // 60 s ceiling, 500 B/s at least, 1 s slots
  constexpr std::size_t kMiB = 1u << 20;
  struct Case {
    const char* what;
    std::size_t length;                   // announced
    std::uint64_t first;                  // bytes with the header
    std::uint64_t per_100ms;              // then every 100 ms ...
    std::chrono::milliseconds until;      // ... until this time
    std::chrono::milliseconds looked_at;  // judged at this time
    bool slow;
  };
  const Case cases[] = {
      {"8 MiB at 600 B/s", 8 * kMiB, 0, 60, 10s, 10s, true},
      {"8 MiB at 1 MB/s", 8 * kMiB, 0, 100'000, 5s, 5s, false},
      {"8 MiB at 150 kB/s, which brings it in by 56 s", 8 * kMiB, 0, 15'000, 20s, 20s, false},
      {"8 MiB at 100 kB/s, which cannot", 8 * kMiB, 0, 10'000, 20s, 20s, true},
      {"64 KiB at 600 B/s: the part kept for small calls too", 64 * 1024, 0, 60, 10s, 10s, true},
      {"64 KiB at 1,200 B/s", 64 * 1024, 0, 120, 10s, 10s, false},
      // Younger than a slot: judged as though a whole slot had passed; only while nothing has come
      // yet, for a quarter of a slot, it is spared.
      {"8 MiB that has only begun", 8 * kMiB, 0, 0, 0s, 200ms, false},
      {"8 MiB with nothing a quarter of a slot after its header", 8 * kMiB, 0, 0, 0s, 250ms, true},
      {"8 MiB with 100 kB in its first 50 ms", 8 * kMiB, 100'000, 0, 0s, 50ms, true},
      {"8 MiB with 200 kB in its first 50 ms", 8 * kMiB, 200'000, 0, 0s, 50ms, false},
      {"64 KiB with 81 bytes, as many as a trickle sends in its first 100 ms", 64 * 1024, 81, 0, 0s, 10ms, true},
      {"7 MiB of 8 in its first moment, then nothing for 3 s", 8 * kMiB, 7 * kMiB, 0, 0s, 3500ms, true},
      {"a small body whole but for a byte, then nothing", 1'000, 999, 0, 0s, 2500ms, false},
      {"... past its first slots: below the minimum pace", 1'000, 999, 0, 0s, 3500ms, true},
      {"a body past its ceiling with bytes missing", 8 * kMiB, 0, 10'000, 59s, 61s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BodyBudget budget(o);
    FakeHolders holders(budget);
    Share s;
    budget.begin(s, at(0s));
    ASSERT_TRUE(budget.reserve(s, c.length, at(0s), holders));
    if (c.first) budget.count(s, c.first, at(0s));
    for (auto t = 100ms; t <= c.until && c.per_100ms; t += 100ms) budget.count(s, c.per_100ms, at(t));
    EXPECT_EQ(budget.too_slow(s, at(c.looked_at)), c.slow);
    budget.release(s);
  }
  // Without a ceiling only the minimum pace counts.
  o.ceiling.reset();
  BodyBudget budget(o);
  FakeHolders holders(budget);
  Share s;
  budget.begin(s, at(0s));
  ASSERT_TRUE(budget.reserve(s, 8 * kMiB, at(0s), holders));
  for (auto t = 100ms; t <= 10s; t += 100ms) budget.count(s, 60, at(t));
  EXPECT_FALSE(budget.too_slow(s, at(10s)));
  budget.release(s);
}

// Three holders that came at different paces over the last slots: with a
// 10 s ceiling, at 4 s the first is 296 bytes behind, the second 160, and
// the third has all it holds room for.
struct BodyBudgetSlowTest : ::testing::Test {
  BodyBudget budget{small_budget()};
  FakeHolders holders{budget};
  Share slowest, slow, fast;

  void SetUp() override {
    for (Share* s : {&slowest, &slow, &fast}) budget.begin(*s, at(0s));
    ASSERT_TRUE(budget.reserve(slowest, 300, at(0s), holders));
    ASSERT_TRUE(budget.reserve(slow, 200, at(0s), holders));
    ASSERT_TRUE(budget.reserve(fast, 200, at(0s), holders));
    budget.count(slowest, 1, at(3s));
    budget.count(slow, 10, at(3s));
    budget.count(fast, 500, at(3s));
  }
};

TEST_F(BodyBudgetSlowTest, MakingRoomCutsThoseFurthestBehindFirstAndOnlyAsManyAsNeeded) {
  EXPECT_TRUE(budget.too_slow(slowest, at(4s)));
  EXPECT_TRUE(budget.too_slow(slow, at(4s)));
  EXPECT_FALSE(budget.too_slow(fast, at(4s)));
  holders.waiting[&slowest] = 5;  // a few bytes waiting unread do not spare a body far behind
  Share asking;  // 700 held, 0 room under the 700 that large bodies may hold: 150 needs one cut
  budget.begin(asking, at(4s));
  EXPECT_TRUE(budget.reserve(asking, 150, at(4s), holders));
  EXPECT_EQ(holders.cut, (std::vector<Share*>{&slowest}));
  EXPECT_EQ(budget.in_flight(), 550u);
}

TEST_F(BodyBudgetSlowTest, NoBodyIsCutWhenCuttingEverySlowOneWouldNotBeEnough) {
  Share asking;  // needs 700 - (1000 - 300 - 600) = 600 freed; the slow ones hold 500
  budget.begin(asking, at(4s));
  EXPECT_FALSE(budget.reserve(asking, 600, at(4s), holders));
  EXPECT_TRUE(holders.cut.empty());
  EXPECT_EQ(budget.in_flight(), 700u);
}

TEST_F(BodyBudgetSlowTest, BytesWaitingUnreadCountAsComeAndBodiesThatKeepPaceAreSpared) {
  // All the slowest lacks has come and waits unread: the server's delay, so the next one behind goes.
  holders.waiting[&slowest] = 299;
  Share asking;
  budget.begin(asking, at(4s));
  EXPECT_TRUE(budget.reserve(asking, 150, at(4s), holders));
  EXPECT_EQ(holders.cut, (std::vector<Share*>{&slow}));
  // A body that keeps a pace that brings it in on time stays uncut, however much it holds.
  budget.count(slowest, 100, at(4s));
  budget.count(slowest, 100, at(5s));
  EXPECT_FALSE(budget.too_slow(slowest, at(5500ms)));
  holders.waiting.clear();
  budget.release(asking);  // answered
  Share more;  // 500 held: 250 more needs 50 freed, and neither may give it
  budget.begin(more, at(5500ms));
  EXPECT_FALSE(budget.reserve(more, 250, at(5500ms), holders));
  EXPECT_EQ(holders.cut, (std::vector<Share*>{&slow}));
}

TEST(BodyBudgetTest, ThoseLateAtTheirOwnPaceGoFirstTheLongestHeldFirstThenTheLeastAhead) {
  BodyBudget budget(small_budget());  // 1,000 in all, 700 for large bodies; 10 s ceiling, 1 s slots
  FakeHolders holders(budget);
  Share trickle, newcomer, unpaid, ahead, whole;
  budget.begin(trickle, at(0s));
  budget.begin(whole, at(0s));
  budget.begin(unpaid, at(3800ms));
  budget.begin(ahead, at(3900ms));
  budget.begin(newcomer, at(3600ms));
  ASSERT_TRUE(budget.reserve(trickle, 200, at(0s), holders));
  ASSERT_TRUE(budget.reserve(whole, 100, at(0s), holders));
  budget.count(whole, 80, at(0s));  // nearly all of it came, and the rest keeps coming
  budget.count(whole, 10, at(3s));
  budget.count(whole, 10, at(4s));
  for (auto t = 1s; t <= 4s; t += 1s) budget.count(trickle, 5, at(t));  // 135 short at 5 B/s
  ASSERT_TRUE(budget.reserve(unpaid, 100, at(3800ms), holders));
  budget.count(unpaid, 5, at(3800ms));  // 25 B/s so far: in time, but 5 is too little for a slot
  ASSERT_TRUE(budget.reserve(ahead, 100, at(3900ms), holders));
  budget.count(ahead, 5, at(3900ms));  // 50 B/s so far: further ahead
  ASSERT_TRUE(budget.reserve(newcomer, 200, at(3600ms), holders));  // nothing yet: 200 short
  // Four calls of 150, each making room for itself by one cut.
  std::vector<Share> calls(4);
  for (Share& call : calls) {
    budget.begin(call, at(4s));
    ASSERT_TRUE(budget.reserve(call, 150, at(4s), holders));
    budget.count(call, 150, at(4s));
  }
  EXPECT_EQ(holders.cut, (std::vector<Share*>{&trickle, &newcomer, &unpaid, &ahead}));
  for (Share& call : calls) budget.release(call);
  budget.release(whole);
}

// A random mix of bodies beginning, trickling, growing, being cut and going,
// checked against a model that keeps the same books the plain way.
TEST(BodyBudgetTest, ARandomMixKeepsTheModelsBooks) {
  const BodyBudget::Options o = small_budget();
  constexpr std::size_t kLimit = 500;
  std::mt19937 random(20261215);
  for (int round = 0; round < 20; ++round) {
    BodyBudget budget(o);
    FakeHolders holders(budget);
    struct Body {
      std::unique_ptr<Share> share = std::make_unique<Share>();
      SteadyTime since;
      std::map<std::int64_t, std::uint64_t> bytes_by_slot;
      std::uint64_t received = 0;
      std::size_t held = 0;
    };
    std::vector<Body> bodies;
    auto now = at(0s);
    auto present = [&] { return now.time_since_epoch() / o.pace_slot; };
    auto recent_of = [&](const Body& b) {
      std::uint64_t recent = 0;
      for (const auto& [slot, n] : b.bytes_by_slot)
        if (slot > present() - 3 && slot <= present()) recent += n;
      return recent;
    };
    // The bytes it holds room for that would be missing at its ceiling, at
    // the pace of its last slots; while it is younger, of its whole life, at
    // least `least` long.
    auto missing_then = [&](const Body& b, std::size_t unread, std::chrono::milliseconds least) {
      const std::uint64_t come = b.received + unread;
      const double missing = b.held > come ? static_cast<double>(b.held - come) : 0.0;
      const double left = std::chrono::duration<double>(b.since + *o.ceiling - now).count();
      if (left <= 0) return missing;
      const SteadyTime window = SteadyTime{} + (present() - 2) * o.pace_slot;
      const bool young = b.since >= window;
      const auto over = young ? std::max<std::chrono::nanoseconds>(now - b.since, least) : now - window;
      return missing - static_cast<double>((young ? b.received : recent_of(b)) + unread) /
                           std::chrono::duration<double>(over).count() * left;
    };
    auto behind = [&](const Body& b, std::size_t unread) { return missing_then(b, unread, 1ms); };
    auto model_slow = [&](const Body& b, std::size_t unread) {
      if (b.received + unread == 0 && now - b.since < o.pace_slot / 4) return false;
      if (missing_then(b, unread, o.pace_slot) > 0) return true;
      return now - b.since >= 3 * o.pace_slot && recent_of(b) + unread < o.min_rate * 2;
    };
    // What a body was when a share was asked for: whether it might be cut, how far behind it was.
    struct Seen {
      bool may;
      double behind;
      std::size_t held;
      SteadyTime since;
    };
    // Whether `x` goes before `s` when room is made: those late at their own pace first, the
    // longest held first; then the least ahead; of two alike, the one that frees more.
    auto goes_first = [](const Seen& x, const Seen& s) {
      if ((x.behind > 0) != (s.behind > 0)) return x.behind > 0;
      if (x.behind > 0 && x.since != s.since) return x.since < s.since;
      if (x.behind <= 0 && x.behind != s.behind) return x.behind > s.behind;
      return x.held > s.held;
    };
    auto sum_held = [&] {
      std::size_t sum = 0;
      for (const Body& b : bodies) sum += b.held;
      return sum;
    };
    // Who may be cut, and how far behind each is, before a share is asked for.
    auto cuttable = [&] {
      std::map<const Share*, Seen> may;
      for (const Body& x : bodies) {
        const std::size_t unread = holders.unread(*x.share);
        may[x.share.get()] = {model_slow(x, unread) && x.held > 0, behind(x, unread), x.held, x.since};
      }
      return may;
    };
    // The most a share of `size` may make of the budget, the others as they are.
    auto ceiling_for = [&](std::size_t size) { return size <= o.small_body ? o.total : o.total - o.kept_for_small; };
    // Checks what making room did for `asking`, which wanted `size` and got it or not.
    auto check_cuts = [&](const Share* asking, std::size_t size, bool ok,
                          const std::map<const Share*, Seen>& may, std::size_t others_before) {
      for (Share* s : holders.cut) {
        EXPECT_TRUE(may.at(s).may) << "a body was cut that was not slow, its bytes waiting unread counted";
        for (Body& x : bodies)
          if (x.share.get() == s) x.held = 0;
      }
      if (!ok) {
        EXPECT_TRUE(holders.cut.empty()) << "bodies were cut for a share that was refused all the same";
        // Refused only when the share does not fit even with every slow body cut.
        std::size_t could_free = 0;
        for (const auto& [share, m] : may)
          if (m.may && share != asking) could_free += m.held;
        EXPECT_GT(size + others_before, ceiling_for(size) + could_free);
      }
      // The cut ones are those furthest behind: none left uncut would go before one cut.
      for (Share* s : holders.cut)
        for (const Body& x : bodies)
          if (x.held > 0 && x.share.get() != asking && may.at(x.share.get()).may) {
            EXPECT_FALSE(goes_first(may.at(x.share.get()), may.at(s))) << "one further behind was left uncut";
          }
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
        holders.cut.clear();
        const auto may = cuttable();
        const std::size_t others_before = sum_held();
        bool ok;
        if (announced) {
          ok = budget.reserve(*b.share, length, now, holders);
          if (ok) b.held = length;
        } else {
          const std::size_t got = budget.grow(*b.share, length, kLimit, now, holders);
          ok = got > 0;
          if (ok) {
            EXPECT_GE(got, length);
            EXPECT_LE(got, kLimit);
          }
          b.held = got;
        }
        check_cuts(b.share.get(), length, ok, may, others_before);
        bodies.push_back(std::move(b));
        if (bodies.back().held > o.small_body) {
          EXPECT_LE(sum_held(), o.total - o.kept_for_small);
        }
      } else if (what < 6) {  // bytes come
        Body& b = bodies[random() % bodies.size()];
        const std::uint64_t n = random() % 40;
        budget.count(*b.share, n, now);
        b.bytes_by_slot[present()] += n;
        b.received += n;
      } else if (what < 8) {  // a body of unknown length has brought more than it holds
        Body& b = bodies[random() % bodies.size()];
        if (b.held == 0 || b.held >= kLimit) continue;
        const std::size_t needed = std::min(kLimit, b.held + 1 + random() % 60);
        holders.cut.clear();
        const auto may = cuttable();
        const std::size_t others_before = sum_held() - b.held;
        const std::size_t got = budget.grow(*b.share, needed, kLimit, now, holders);
        if (got) {
          EXPECT_GE(got, needed);
          EXPECT_LE(got, kLimit);
          b.held = got;
        }
        check_cuts(b.share.get(), needed, got > 0, may, others_before);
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
