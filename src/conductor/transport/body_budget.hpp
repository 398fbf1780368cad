// The memory of request bodies in flight, shared by every connection.
//
// Each body holds a share of the budget: a body of announced length holds
// that length from the end of its header on, so that what was admitted is
// never over-committed later; a body of unknown length grows its share
// geometrically (so that it grows a few times, in a few pieces) into the
// room there is, and is refused only when the bytes it has brought do not
// fit. The shares together never pass the budget, and a part of it is kept
// for small calls (at most `small_body` bytes, nearly every call): larger
// bodies never hold it, so a small call finds room however many large ones
// are in flight.
//
// A share is paid for in bytes, on one schedule: a body that announced L
// bytes is on time while the bytes it has brought (those that wait unread
// included: the server's delay, not the client's) are at least L times the
// part of its ceiling (the most its body may take, counted from the end of
// its header) that has passed, the straight line from its header to its
// ceiling, in whole bytes. Bytes that came early are credit: a body that
// keeps any pace that brings it in before its ceiling, from its first byte,
// is never behind, whatever its age and whatever pauses its credit covers; a
// body with no byte yet is behind from the moment it owes one (8 MiB in 8
// microseconds, a call of 100 bytes in 0.6 s).
//
// When a share does not fit, room is made. First the bodies of unknown
// length give back the room they were given ahead of their bytes: they owe
// nothing they have not brought. Then bodies that are behind are cut, those
// furthest behind in bytes first, only as many as the share needs, and none
// at all when cutting every one behind would not be enough: what the room
// given back frees is known before any cut is chosen, and a cut is made only
// when the room is then there. The order is
// that of the bytes the server has read; a body's unread bytes, asked of its
// socket only when its turn comes, tell whether it is behind at all. So the
// sockets asked are those of the bodies cut and of about as many more at
// most: when those found on time outnumber those cut by more than a few,
// the share is refused rather than every socket asked.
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
    // The most a body may take from the end of its header; none: no such
    // bound, and no body is ever behind.
    std::optional<std::chrono::milliseconds> ceiling = std::chrono::milliseconds(60'000);
  };

  // What one body holds, and what it has brought. Owned by its connection,
  // which releases it before it goes.
  class Share {
   public:
    std::size_t held() const { return held_; }

   private:
    friend class BodyBudget;
    static constexpr std::size_t kNotHolding = ~std::size_t{0};
    std::size_t held_ = 0;
    std::size_t at_ = kNotHolding;  // its place among the holders
    SteadyTime since_{};
    std::uint64_t received_ = 0;  // bytes of the body since its beginning
    std::size_t owed_ = 0;        // the length it announced; 0: unknown, it owes nothing
  };

  // The connections behind the shares, as making room needs them.
  class Holders {
   public:
    virtual ~Holders() = default;
    // Bytes of this body that have arrived and wait unread: they count as come.
    virtual std::size_t unread(const Share& share) = 0;
    // Cuts this body for being behind its schedule; its share is released
    // before this returns.
    virtual void cut_behind(Share& share) = 0;
    // What a body of unknown length would keep if it gave back the room
    // ahead of its bytes: the bytes it has brought.
    virtual std::size_t kept_after_giving_back(const Share& share) = 0;
    // It gives that room back. Returns what it keeps: where memory is short,
    // more than it said.
    virtual std::size_t give_back(Share& share) = 0;
  };

  explicit BodyBudget(Options options);

  // A body begins at `now`, the end of its header: its schedule counts from
  // here. It holds nothing yet.
  void begin(Share& share, SteadyTime now);
  // `bytes` of the body arrived.
  void count(Share& share, std::size_t bytes) { share.received_ += bytes; }
  // Holds `bytes` for a body that announced that length and holds nothing
  // yet; false (nothing held) when they do not fit even after making room.
  bool reserve(Share& share, std::size_t bytes, SteadyTime now, Holders& holders);
  // For a body of unknown length that has come to `needed` bytes, more than
  // it holds: grows its share geometrically, at most to `limit` and to the
  // room there is. Returns the new share, or 0 (the share unchanged) when
  // `needed` itself does not fit, even after making room.
  std::size_t grow(Share& share, std::size_t needed, std::size_t limit, SteadyTime now, Holders& holders);
  // Gives the share back.
  void release(Share& share) noexcept;

  std::size_t in_flight() const { return in_flight_; }
  std::size_t holders() const { return holders_.size(); }
  const Options& options() const { return options_; }
  // How many bytes the body is behind its schedule at `now`, `unread` more
  // of its bytes having come and waiting unread; at most 0 while it is on
  // time, and always for a body of unknown length.
  double behind(const Share& share, SteadyTime now, std::size_t unread = 0) const;

 private:
  // The most all shares may hold together when one of them holds `held`.
  std::size_t ceiling(std::size_t held) const;
  // The most `share` could hold now, the others' shares as they are.
  std::size_t most_for(const Share& share) const;
  void set(Share& share, std::size_t held);
  // Makes the others than `asking` hold at most `others_most`: room given
  // back by bodies of unknown length, then bodies behind cut; false, with
  // no body cut, when all of that would not do (and with no room given
  // back either, unless a body kept more than it said it would).
  bool make_room(const Share& asking, std::size_t others_most, SteadyTime now, Holders& holders);
  void check() const;

  Options options_;
  std::size_t in_flight_ = 0;
  std::vector<Share*> holders_;
};

}  // namespace relvo
