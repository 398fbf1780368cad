// The bodies' budget without sockets: reservations, the part kept for small
// calls, geometric growth, and making room by cutting slow bodies; then a
// random mix of all of it checked against a simple model.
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

// The connections behind the shares: which wait unread, and which were cut.
struct FakeHolders : BodyBudget::Holders {
  explicit FakeHolders(BodyBudget& b) : budget(b) {}
  bool waits_unread(const Share& s) override { return unread.count(&s) > 0; }
  void cut_slow(Share& s) override {
    cut.push_back(&s);
    budget.release(s);
  }
  BodyBudget& budget;
  std::set<const Share*> unread;
  std::vector<Share*> cut;
};

BodyBudget::Options small_budget() {
  BodyBudget::Options o;
  o.total = 1000;
  o.small_body = 100;
  o.kept_for_small = 300;
  o.min_rate = 10;  // 20 bytes over the last two whole slots
  o.pace_slot = 1s;
  return o;
}

TEST(BodyBudgetTest, AnnouncedLengthsAreReservedAndLargeOnesLeaveThePartKeptForSmallCalls) {
  BodyBudget budget(small_budget());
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
  BodyBudget::Options o;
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

  // Near a full budget the share takes what room there is, and grows again
  // only by half at least: no copy of the whole body for every piece.
  Share other, t, u;
  for (Share* x : {&other, &t, &u}) budget.begin(*x, at(0s));
  ASSERT_TRUE(budget.reserve(other, o.total - 500'000, at(0s), holders));  // 500,000 left, 300,000+ held by s
  std::size_t copied = 0;  // bytes a body would copy at its growths
  std::size_t size = 1;
  for (; size <= 200'000; ++size) {
    if (size <= t.held()) continue;
    const std::size_t before = t.held();
    if (budget.grow(t, size, 500'000, at(0s), holders) == 0) break;
    copied += before;
  }
  EXPECT_LT(copied, 2 * size);
  EXPECT_LE(budget.in_flight(), o.total);
  // Past the limit, never.
  EXPECT_EQ(budget.grow(u, 500'001, 500'000, at(0s), holders), 0u);
}

// Three holders that came at different paces over the last slots.
struct BodyBudgetSlowTest : ::testing::Test {
  BodyBudget budget{small_budget()};
  FakeHolders holders{budget};
  Share slowest, slow, fast;

  void SetUp() override {
    ASSERT_TRUE(budget.reserve(slowest, 300, at(0s), holders));
    ASSERT_TRUE(budget.reserve(slow, 200, at(0s), holders));
    ASSERT_TRUE(budget.reserve(fast, 200, at(0s), holders));
    for (Share* s : {&slowest, &slow, &fast}) budget.begin(*s, at(0s));
    budget.count(slowest, 1, at(3s));
    budget.count(slow, 10, at(3s));
    budget.count(fast, 500, at(3s));
  }
};

TEST_F(BodyBudgetSlowTest, MakingRoomCutsTheSlowestFirstAndOnlyAsManyAsNeeded) {
  EXPECT_TRUE(budget.too_slow(slowest, at(4s)));
  EXPECT_TRUE(budget.too_slow(slow, at(4s)));
  EXPECT_FALSE(budget.too_slow(fast, at(4s)));
  Share asking;  // 700 held, 0 room under the 700 that large bodies may hold: 150 needs one cut
  EXPECT_TRUE(budget.reserve(asking, 150, at(4s), holders));
  EXPECT_EQ(holders.cut, (std::vector<Share*>{&slowest}));
  EXPECT_EQ(budget.in_flight(), 550u);
}

TEST_F(BodyBudgetSlowTest, NoBodyIsCutWhenCuttingEverySlowOneWouldNotBeEnough) {
  Share asking;  // needs 700 - (1000 - 300 - 600) = 600 freed; the slow ones hold 500
  EXPECT_FALSE(budget.reserve(asking, 600, at(4s), holders));
  EXPECT_TRUE(holders.cut.empty());
  EXPECT_EQ(budget.in_flight(), 700u);
}

TEST_F(BodyBudgetSlowTest, BodiesInTheirFirstSlotsAndBodiesWaitingUnreadAreSpared) {
  Share asking;
  // At 2.5 s the bodies are younger than three slots: none is slow yet.
  EXPECT_FALSE(budget.too_slow(slowest, at(2500ms)));
  EXPECT_FALSE(budget.reserve(asking, 150, at(2500ms), holders));
  // Later the slowest has bytes waiting unread: the server's delay, so the next slowest goes.
  holders.unread.insert(&slowest);
  EXPECT_TRUE(budget.reserve(asking, 150, at(4s), holders));
  EXPECT_EQ(holders.cut, (std::vector<Share*>{&slow}));
  // A body that keeps pace stays uncut, however much it holds.
  budget.count(slowest, 100, at(4s));
  budget.count(slowest, 100, at(5s));
  EXPECT_FALSE(budget.too_slow(slowest, at(5500ms)));
}

// A random mix of bodies beginning, trickling, growing, being cut and going,
// checked against a model that keeps the same books the plain way.
TEST(BodyBudgetTest, ARandomMixKeepsTheModelsBooks) {
  const BodyBudget::Options o = small_budget();
  std::mt19937 random(20261215);
  for (int round = 0; round < 20; ++round) {
    BodyBudget budget(o);
    FakeHolders holders(budget);
    struct Body {
      std::unique_ptr<Share> share = std::make_unique<Share>();
      SteadyTime since;
      std::map<std::int64_t, std::uint64_t> bytes_by_slot;
      std::size_t held = 0;
    };
    std::vector<Body> bodies;
    auto now = at(0s);
    auto model_slow = [&](const Body& b) {
      if (now - b.since < 3 * o.pace_slot) return false;
      const std::int64_t present = now.time_since_epoch() / o.pace_slot;
      std::uint64_t recent = 0;
      for (const auto& [slot, n] : b.bytes_by_slot)
        if (slot > present - 3 && slot <= present) recent += n;
      return recent < o.min_rate * 2;
    };
    auto sum_held = [&] {
      std::size_t sum = 0;
      for (const Body& b : bodies) sum += b.held;
      return sum;
    };
    auto recent_of = [&](const Body& b) {
      const std::int64_t present = now.time_since_epoch() / o.pace_slot;
      std::uint64_t recent = 0;
      for (const auto& [slot, n] : b.bytes_by_slot)
        if (slot > present - 3 && slot <= present) recent += n;
      return recent;
    };

    for (int step = 0; step < 400; ++step) {
      now += std::chrono::milliseconds(random() % 700);
      const int what = static_cast<int>(random() % 10);
      if (what < 3 || bodies.empty()) {  // a body begins, announcing its length or not
        Body b;
        b.since = now;
        budget.begin(*b.share, now);
        const bool announced = random() % 2;
        const std::size_t length = random() % 3 == 0 ? random() % 100 + 1 : random() % 500 + 1;
        holders.cut.clear();
        // Who is slow and holding before: a cut must be one of them.
        std::map<const Share*, std::pair<bool, std::uint64_t>> before;
        for (const Body& x : bodies)
          before[x.share.get()] = {model_slow(x) && x.held > 0 && holders.unread.count(x.share.get()) == 0,
                                   recent_of(x)};
        bool ok;
        if (announced) {
          ok = budget.reserve(*b.share, length, now, holders);
          if (ok) b.held = length;
        } else {
          const std::size_t got = budget.grow(*b.share, length, 500, now, holders);
          ok = got > 0;
          if (ok) {
            EXPECT_GE(got, length);
            EXPECT_LE(got, 500u);
          }
          b.held = got;
        }
        for (Share* s : holders.cut) {
          EXPECT_TRUE(before.at(s).first) << "a body was cut that was not slow, or whose bytes wait unread";
          for (Body& x : bodies)
            if (x.share.get() == s) x.held = 0;
        }
        if (!ok) {
          EXPECT_TRUE(holders.cut.empty()) << "bodies were cut for a share that was refused all the same";
        }
        // The cut ones are the slowest: no uncut slow body came slower than a cut one.
        for (Share* s : holders.cut)
          for (const Body& x : bodies)
            if (x.held > 0 && before.at(x.share.get()).first) {
              EXPECT_GE(before.at(x.share.get()).second, before.at(s).second);
            }
        bodies.push_back(std::move(b));
        if (bodies.back().held > o.small_body) {
          EXPECT_LE(sum_held(), o.total - o.kept_for_small);
        }
      } else if (what < 6) {  // bytes come
        Body& b = bodies[random() % bodies.size()];
        const std::uint64_t n = random() % 40;
        budget.count(*b.share, n, now);
        b.bytes_by_slot[now.time_since_epoch() / o.pace_slot] += n;
      } else if (what < 8) {  // a body of unknown length grows
        Body& b = bodies[random() % bodies.size()];
        if (b.held == 0 || b.held >= 500) continue;
        holders.cut.clear();
        const std::size_t got = budget.grow(*b.share, b.held + 1, 500, now, holders);
        for (Share* s : holders.cut)
          for (Body& x : bodies)
            if (x.share.get() == s) x.held = 0;
        if (got) {
          EXPECT_GE(got, std::min<std::size_t>(500, b.held + b.held / 2));
          b.held = got;
        }
      } else {  // a body goes; its connection is gone with it
        const std::size_t i = random() % bodies.size();
        budget.release(*bodies[i].share);
        bodies.erase(bodies.begin() + static_cast<std::ptrdiff_t>(i));
      }
      holders.unread.clear();
      if (!bodies.empty() && random() % 4 == 0) holders.unread.insert(bodies[random() % bodies.size()].share.get());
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
