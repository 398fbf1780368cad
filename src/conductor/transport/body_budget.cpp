#include "conductor/transport/body_budget.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <utility>

namespace relvo {

namespace {

// The first share of a body of unknown length.
constexpr std::size_t kFirstGrowth = 4096;

}  // namespace

BodyBudget::BodyBudget(Options options) : options_(options) {}

void BodyBudget::begin(Share& share, SteadyTime now) {
  share.since_ = now;
  share.received_ = 0;
  share.owed_ = 0;
}

double BodyBudget::behind(const Share& share, SteadyTime now, std::size_t unread) const {
  if (share.owed_ == 0 || !options_.ceiling) return 0.0;
  const double passed = std::chrono::duration<double>(now - share.since_).count() /
                        std::chrono::duration<double>(*options_.ceiling).count();
  // In whole bytes: a byte is owed once the line has passed it, so that a
  // small call is not behind for the moments between its header and its body.
  return std::floor(static_cast<double>(share.owed_) * std::clamp(passed, 0.0, 1.0)) -
         static_cast<double>(share.received_ + unread);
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
  share.owed_ = bytes;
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

namespace {

// The bodies behind, to be cut furthest behind first by the bytes read of
// them, each asked for its unread bytes only when its turn comes: one they
// show on time is passed over, and when those passed over outnumber those
// chosen by more than a few, no more are looked at.
class Cuts {
 public:
  struct Late {
    BodyBudget::Share* share;
    double behind;  // by the bytes read of it
  };

  Cuts(std::vector<Late> late, BodyBudget::Holders& holders) : late_(std::move(late)), holders_(holders) {
    std::make_heap(late_.begin(), late_.end(), less_behind);
  }

  // Chooses more until those chosen hold `needed`; false when they cannot.
  bool cover(std::size_t needed, const BodyBudget& budget, SteadyTime now) {
    while (freed_ < needed) {
      if (late_.empty()) return false;
      std::pop_heap(late_.begin(), late_.end(), less_behind);
      const Late top = late_.back();
      late_.pop_back();
      if (budget.behind(*top.share, now, holders_.unread(*top.share)) <= 0) {
        if (++passed_over_ > kSpareLooks + chosen_.size()) return false;
        continue;
      }
      chosen_.push_back(top.share);
      freed_ += top.share->held();
    }
    return true;
  }

  const std::vector<BodyBudget::Share*>& chosen() const { return chosen_; }

 private:
  // Making room asks for the unread bytes of the bodies it cuts, and of at
  // most as many more as it cuts and this many besides: those that turn out
  // to be on time after all.
  static constexpr std::size_t kSpareLooks = 8;

  static bool less_behind(const Late& a, const Late& b) { return a.behind < b.behind; }

  std::vector<Late> late_;
  BodyBudget::Holders& holders_;
  std::vector<BodyBudget::Share*> chosen_;
  std::size_t freed_ = 0;
  std::size_t passed_over_ = 0;
};

}  // namespace

bool BodyBudget::make_room(const Share& asking, std::size_t others_most, SteadyTime now, Holders& holders) {
  auto missing = [&] {
    const std::size_t others = in_flight_ - asking.held_;
    return others > others_most ? others - others_most : 0;
  };
  const std::size_t deficit = missing();
  if (deficit == 0) return true;
  // What each could give, without asking any socket yet: bodies of unknown
  // length the room ahead of their bytes, as they say, bodies behind their
  // whole share (bytes waiting unread may yet show them on time).
  struct Ahead {
    Share* share;
    std::size_t frees;
  };
  std::vector<Ahead> ahead;
  std::vector<Cuts::Late> late;
  std::size_t ahead_bytes = 0, late_bytes = 0;
  for (Share* s : holders_) {
    if (s == &asking) continue;
    if (s->owed_ == 0) {
      if (s->held_ > s->received_) {
        const std::size_t kept = holders.kept_after_giving_back(*s);
        if (kept < s->held_) {
          ahead.push_back({s, s->held_ - kept});
          ahead_bytes += s->held_ - kept;
        }
      }
      continue;
    }
    const double b = behind(*s, now);
    if (b > 0) {
      late.push_back({s, b});
      late_bytes += s->held_;
    }
  }
  if (ahead_bytes + late_bytes < deficit) return false;
  // The cuts for what the room given back leaves missing, chosen before
  // anything is given back or cut.
  Cuts cuts(std::move(late), holders);
  if (ahead_bytes < deficit && !cuts.cover(deficit - ahead_bytes, *this, now)) return false;
  // The room ahead of bytes first, as much as is wanted, the most first.
  std::sort(ahead.begin(), ahead.end(), [](const Ahead& a, const Ahead& b) { return a.frees > b.frees; });
  for (const Ahead& a : ahead) {
    if (missing() == 0) break;
    set(*a.share, std::min(a.share->held_, holders.give_back(*a.share)));
  }
  // A body that kept more than it said leaves more missing: more cuts, or none.
  if (!cuts.cover(missing(), *this, now)) return false;
  for (Share* s : cuts.chosen()) {
    if (missing() == 0) break;
    holders.cut_behind(*s);
    release(*s);  // in case the cut could not give it back itself
  }
  return missing() == 0;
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
