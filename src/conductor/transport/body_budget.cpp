#include "conductor/transport/body_budget.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace relvo {

namespace {

// A body's pace is counted in slots: the present one and the two before it,
// out of a ring of four. A body younger than the counted slots is spared
// the minimum pace.
constexpr int kPaceSlots = 4;
constexpr int kPaceCounted = 3;

// The first share of a body of unknown length.
constexpr std::size_t kFirstGrowth = 4096;

}  // namespace

BodyBudget::BodyBudget(Options options) : options_(options) {}

void BodyBudget::begin(Share& share, SteadyTime now) {
  share.since_ = now;
  share.received_ = 0;
  for (auto& slot : share.pace_) slot = {};
}

std::int64_t BodyBudget::slot_of(SteadyTime t) const { return t.time_since_epoch() / options_.pace_slot; }

void BodyBudget::count(Share& share, std::size_t bytes, SteadyTime now) {
  const std::int64_t present = slot_of(now);
  auto& slot = share.pace_[static_cast<std::size_t>(present % kPaceSlots)];
  if (slot.slot != present) slot = {present, 0};
  slot.bytes += bytes;
  share.received_ += bytes;
}

std::uint64_t BodyBudget::recent_bytes(const Share& share, SteadyTime now) const {
  const std::int64_t present = slot_of(now);
  std::uint64_t bytes = 0;
  for (const auto& slot : share.pace_)
    if (slot.slot > present - kPaceCounted && slot.slot <= present) bytes += slot.bytes;
  return bytes;
}

BodyBudget::Pace BodyBudget::pace(const Share& share, SteadyTime now, std::size_t unread, bool as_if_a_slot) const {
  const SteadyTime window = SteadyTime{} + (slot_of(now) - (kPaceCounted - 1)) * options_.pace_slot;
  if (share.since_ < window) return {recent_bytes(share, now) + unread, now - window};
  // Younger than its window: its whole life, or, to judge it, at least a
  // slot (what came with its header is no pace yet).
  const std::chrono::nanoseconds age = now - share.since_;
  const std::chrono::nanoseconds least = as_if_a_slot ? std::chrono::nanoseconds(options_.pace_slot)
                                                      : std::chrono::nanoseconds(std::chrono::milliseconds(1));
  return {share.received_ + unread, std::max(age, least)};
}

double BodyBudget::missing_at_ceiling(const Share& share, SteadyTime now, std::size_t unread,
                                      bool as_if_a_slot) const {
  const std::uint64_t come = share.received_ + unread;
  const double missing = static_cast<double>(share.held_ > come ? share.held_ - come : 0);
  if (!options_.ceiling) return -1.0;  // no ceiling: never late
  const double left = std::chrono::duration<double>(share.since_ + *options_.ceiling - now).count();
  if (left <= 0) return missing;
  const Pace p = pace(share, now, unread, as_if_a_slot);
  return missing - static_cast<double>(p.bytes) / std::chrono::duration<double>(p.over).count() * left;
}

double BodyBudget::shortfall(const Share& share, SteadyTime now, std::size_t unread) const {
  return missing_at_ceiling(share, now, unread, false);
}

bool BodyBudget::too_slow(const Share& share, SteadyTime now, std::size_t unread) const {
  // Its first bytes may still be on their way, as a client sends its header
  // and its body apart.
  if (share.received_ + unread == 0 && now - share.since_ < options_.pace_slot / 4) return false;
  if (missing_at_ceiling(share, now, unread, true) > 0) return true;
  if (now - share.since_ < kPaceCounted * options_.pace_slot) return false;
  // The present slot has only begun: the two before it must bring the pace.
  const double wanted = static_cast<double>(options_.min_rate) * (kPaceCounted - 1) *
                        std::chrono::duration<double>(options_.pace_slot).count();
  return static_cast<double>(recent_bytes(share, now) + unread) < wanted;
}

std::size_t BodyBudget::ceiling(std::size_t held) const {
  if (held <= options_.small_body) return options_.total;
  return options_.total > options_.kept_for_small ? options_.total - options_.kept_for_small : 0;
}

std::size_t BodyBudget::most_for(const Share& share) const {
  const std::size_t others = in_flight_ - share.held_;
  auto room_under = [others](std::size_t ceiling) { return ceiling > others ? ceiling - others : 0; };
  // A small share may use the whole budget, a larger one all but what is
  // kept for small calls; what fits is every size up to the larger of the two.
  const std::size_t small = std::min(options_.small_body, room_under(options_.total));
  return std::max(small, room_under(ceiling(options_.small_body + 1)));
}

bool BodyBudget::reserve(Share& share, std::size_t bytes, SteadyTime now, Holders& holders) {
  if (bytes == 0) return true;
  if (bytes > most_for(share)) {
    const std::size_t ceiling_then = ceiling(share.held_ + bytes);
    if (ceiling_then < share.held_ + bytes ||
        !make_room(share, ceiling_then - share.held_ - bytes, now, holders))
      return false;
  }
  set(share, share.held_ + bytes);
  return true;
}

std::size_t BodyBudget::grow(Share& share, std::size_t needed, std::size_t limit, SteadyTime now,
                             Holders& holders) {
  if (needed > limit) return 0;
  // Twice what it holds, or what it needs if that is more; but room is made
  // only for the bytes it has brought, and it takes no more than there is.
  const std::size_t desired = std::min(limit, std::max({needed, 2 * share.held_, kFirstGrowth}));
  if (most_for(share) < needed) {
    const std::size_t ceiling_then = ceiling(needed);
    if (ceiling_then < needed || !make_room(share, ceiling_then - needed, now, holders)) return 0;
  }
  set(share, std::min(desired, most_for(share)));
  return share.held_;
}

bool BodyBudget::make_room(const Share& asking, std::size_t others_most, SteadyTime now, Holders& holders) {
  const std::size_t others = in_flight_ - asking.held_;
  if (others <= others_most) return true;
  const std::size_t deficit = others - others_most;
  struct Slow {
    Share* share;
    double behind;
  };
  std::vector<Slow> slow;
  std::size_t could_free = 0;
  for (Share* s : holders_) {
    if (s == &asking) continue;
    const std::size_t unread = holders.unread(*s);
    if (!too_slow(*s, now, unread)) continue;
    slow.push_back({s, shortfall(*s, now, unread)});
    could_free += s->held_;
  }
  if (could_free < deficit) return false;
  // Those that cannot come in time even at the pace of their whole life
  // first, the one that has held its share longest first (one just begun
  // has had no time to show its pace); then those that have not paid up
  // front, the least ahead first; of two alike, the one that frees more.
  std::sort(slow.begin(), slow.end(), [](const Slow& a, const Slow& b) {
    const bool a_late = a.behind > 0, b_late = b.behind > 0;
    if (a_late != b_late) return a_late;
    if (a_late && a.share->since_ != b.share->since_) return a.share->since_ < b.share->since_;
    if (!a_late && a.behind != b.behind) return a.behind > b.behind;
    return a.share->held_ > b.share->held_;
  });
  std::size_t freed = 0;
  for (const Slow& s : slow) {
    if (freed >= deficit) break;
    freed += s.share->held_;
    holders.cut_slow(*s.share);
    release(*s.share);  // in case the cut could not give it back itself
  }
  return true;
}

void BodyBudget::set(Share& share, std::size_t held) {
  if (held == 0) {
    release(share);
    return;
  }
  if (share.at_ == Share::kNotHolding) {
    holders_.push_back(&share);
    share.at_ = holders_.size() - 1;
  }
  in_flight_ = in_flight_ - share.held_ + held;
  share.held_ = held;
  check();
}

void BodyBudget::release(Share& share) noexcept {
  if (share.at_ != Share::kNotHolding) {
    in_flight_ -= share.held_;
    Share* last = holders_.back();
    holders_[share.at_] = last;
    last->at_ = share.at_;
    holders_.pop_back();
    share.at_ = Share::kNotHolding;
  }
  share.held_ = 0;
  check();
}

void BodyBudget::check() const {
#ifndef NDEBUG
  // The shares held add up to the bytes in flight, each holder knows its
  // place, and the budget is never passed.
  std::size_t sum = 0;
  for (std::size_t i = 0; i < holders_.size(); ++i) {
    assert(holders_[i]->at_ == i);
    assert(holders_[i]->held_ > 0);
    sum += holders_[i]->held_;
  }
  assert(sum == in_flight_);
  assert(in_flight_ <= options_.total);
#endif
}

}  // namespace relvo
