// The memory of request bodies in flight, shared by every connection.
//
// Each body holds a share of the budget: a body of announced length holds
// that length from the end of its header on, so that what was admitted is
// never over-committed later; a body of unknown length grows its share
// geometrically (so that it is copied a bounded number of times) into the
// room there is, and is refused only when the bytes it has brought do not
// fit. The shares together never pass the budget, and a part of it is kept
// for small calls (at most `small_body` bytes, nearly every call): larger
// bodies never hold it, so a small call finds room however many large ones
// are in flight.
//
// A share is paid for in bytes: when one does not fit, bodies that come too
// slowly are cut to make room. A body is too slow when, at the pace it has
// kept over its last few seconds, the bytes it holds room for cannot arrive
// before its ceiling (the most its body may take), or when it has sent
// fewer than `min_rate` bytes a second over its last slots (past its first
// slots). A body younger than a slot is judged as though it had had a
// whole slot: it pays up front, so that bodies that send a few bytes and
// then trickle, however often they come anew, can always be cut; only
// while nothing of it has come, for a quarter of a slot, it is spared, as
// its first bytes may be on their way after its header. Bytes
// that wait unread are the server's delay, not the client's: they count as
// come. Those furthest behind are cut first: those that cannot come in time
// even at the pace of their whole life (while they are young), the one
// that has held its share longest first, then those that merely have not
// paid up front, the least ahead first; and only as many as the share
// needs, none at all when cutting every slow one would not be enough.
//
// Nothing here reads a clock or a socket: the time is passed in, and the
// connections behind the shares are reached through `Holders`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "conductor/transport/reading_deadlines.hpp"

namespace relvo {

class BodyBudget {
 public:
  struct Options {
    std::size_t total = 64u * 1024u * 1024u;
    std::size_t small_body = 64u * 1024u;
    std::size_t kept_for_small = 8u * 1024u * 1024u;
    std::uint64_t min_rate = 500;  // bytes a second
    std::chrono::milliseconds pace_slot{1000};
    // The most a body may take from its beginning; none: no such bound.
    std::optional<std::chrono::milliseconds> ceiling = std::chrono::milliseconds(60'000);
  };

  // What one body holds, and its recent pace. Owned by its connection, which
  // releases it before it goes.
  class Share {
   public:
    std::size_t held() const { return held_; }

   private:
    friend class BodyBudget;
    static constexpr std::size_t kNotHolding = ~std::size_t{0};
    struct PaceSlot {
      std::int64_t slot = -1;
      std::uint64_t bytes = 0;
    };
    std::size_t held_ = 0;
    std::size_t at_ = kNotHolding;  // its place among the holders
    SteadyTime since_{};
    std::uint64_t received_ = 0;  // bytes of the body since its beginning
    PaceSlot pace_[4];
  };

  // The connections behind the shares, as making room needs them.
  class Holders {
   public:
    virtual ~Holders() = default;
    // Bytes of this body that have arrived and wait unread: the server is
    // behind, not the client, and they count as come.
    virtual std::size_t unread(const Share& share) = 0;
    // Cuts this body for its slowness; its share is released before this returns.
    virtual void cut_slow(Share& share) = 0;
  };

  explicit BodyBudget(Options options);

  // A body begins at `now`: its pace counts from here. It holds nothing yet.
  void begin(Share& share, SteadyTime now);
  // `bytes` of the body arrived at `now`.
  void count(Share& share, std::size_t bytes, SteadyTime now);
  // Holds `bytes` for a body that announced that length and holds nothing
  // yet; false (nothing held) when they do not fit even after making room.
  bool reserve(Share& share, std::size_t bytes, SteadyTime now, Holders& holders);
  // For a body that has come to `needed` bytes, more than it holds: grows
  // its share geometrically, at most to `limit` and to the room there is.
  // Returns the new share, or 0 (the share unchanged) when `needed` itself
  // does not fit, even after making room.
  std::size_t grow(Share& share, std::size_t needed, std::size_t limit, SteadyTime now, Holders& holders);
  // Gives the share back.
  void release(Share& share) noexcept;

  std::size_t in_flight() const { return in_flight_; }
  std::size_t holders() const { return holders_.size(); }
  const Options& options() const { return options_; }
  // Whether the body, holding a share, comes too slowly to keep it when
  // room is short; `unread` more of its bytes have come and wait unread.
  bool too_slow(const Share& share, SteadyTime now, std::size_t unread = 0) const;
  // The bytes it holds room for that would still be missing at its ceiling,
  // at its pace, over its whole life while it is young (negative: it would
  // be in that much early). Whether a slow body is behind, for making room.
  double shortfall(const Share& share, SteadyTime now, std::size_t unread = 0) const;

 private:
  // The most all shares may hold together when one of them holds `held`.
  std::size_t ceiling(std::size_t held) const;
  // The most `share` could hold now, the others' shares as they are.
  std::size_t most_for(const Share& share) const;
  void set(Share& share, std::size_t held);
  // Cuts slow bodies other than `asking` until the others hold at most
  // `others_most`; false, cutting none, when all slow ones would not do.
  bool make_room(const Share& asking, std::size_t others_most, SteadyTime now, Holders& holders);
  // The bytes of the body's recent pace and the time they took: its last
  // slots, or its whole life while it is younger.
  struct Pace {
    std::uint64_t bytes;
    std::chrono::nanoseconds over;
  };
  Pace pace(const Share& share, SteadyTime now, std::size_t unread, bool as_if_a_slot) const;
  // The bytes it holds room for that would be missing at its ceiling, at
  // its pace; with `as_if_a_slot`, the pace of a body younger than a slot
  // is taken over a whole slot.
  double missing_at_ceiling(const Share& share, SteadyTime now, std::size_t unread, bool as_if_a_slot) const;
  std::uint64_t recent_bytes(const Share& share, SteadyTime now) const;
  std::int64_t slot_of(SteadyTime t) const;
  void check() const;

  Options options_;
  std::size_t in_flight_ = 0;
  std::vector<Share*> holders_;
};

}  // namespace relvo
