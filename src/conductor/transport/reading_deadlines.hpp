// How long the endpoint waits for each part of a request, and the queue in
// which the open connections wait for their next look.
//
// A request's header has its allowance from the connection's start (or from
// the previous answer on a kept-alive connection), its body from the end of
// its header; both grow with the bytes that came. After an answer given
// before its request was read to the end, the rest is read and dropped for a
// while, so that a client that sends its whole request before it reads
// still hears the answer (a close with unread bytes would reset the
// connection and throw the answer away): that is the linger.
//
// The queue is looked at only where it is due: a connection's time in it is
// the earliest at which its part can have run out, and when it turns out to
// have earned more meanwhile, it is put back for later.
//
// An answer goes out while its client takes some of it between two looks.
//
// Where the owners of callers' sockets are read from the text socket tables,
// whose reading costs more the more sockets the host has, TableReadings
// spaces the readings.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

namespace relvo {

using SteadyTime = std::chrono::steady_clock::time_point;

// How long one part of a request (its header, its body) may take to arrive:
// `first` from the start of that part, one second more for every
// `bytes_per_second` bytes of it received, and never more than `most`.
struct ReadingAllowance {
  std::chrono::milliseconds first;
  std::uint64_t bytes_per_second;
  std::optional<std::chrono::milliseconds> most;

  std::chrono::milliseconds for_bytes(std::uint64_t bytes) const;
  // When a part that began at `since` and has brought `bytes` runs out.
  SteadyTime due(SteadyTime since, std::uint64_t bytes) const { return since + for_bytes(bytes); }
};

// How much of a request is read and dropped after an early answer: until
// the body's end, at most `total` from the answer and `quiet` without a
// byte, and at most `bytes` (`bytes_unknown` for a body of unknown length or
// a caller that is not served).
struct LingerBounds {
  std::chrono::milliseconds total{30'000};
  std::chrono::milliseconds quiet{5'000};
  std::uint64_t bytes = 64u * 1024u * 1024u;
  std::uint64_t bytes_unknown = 8u * 1024u * 1024u;

  // When a linger that began at `since` and last got a byte at `last_byte` ends.
  SteadyTime due(SteadyTime since, SteadyTime last_byte) const {
    return std::min(since + total, last_byte + quiet);
  }
};

// What the looks at an answer going out have seen its client take of it:
// the bytes of its answers it has acknowledged and, where the socket table
// shows them, the bytes its process has read from its socket. A client has
// taken some since the last look when either grew. A look that gets no
// reading of the second keeps the last one there was, so that the next
// reading is compared with it.
class AnswerTaking {
 public:
  // An answer begins: the first look compares with no count yet.
  void begin() {
    acked_ = 0;
    read_.reset();
  }
  // One look, with the counts it got: whether the client took some since the
  // last. Without the acknowledged count nothing tells that it did.
  bool took_some(std::optional<std::uint64_t> acked, std::optional<std::uint64_t> read) {
    if (!acked) return false;
    const bool took = *acked != acked_ || (read && read_ && *read > *read_);
    acked_ = *acked;
    if (read) read_ = read;
    return took;
  }

 private:
  std::uint64_t acked_ = 0;
  std::optional<std::uint64_t> read_;
};

// When the text socket tables may be read next. Every reading is followed
// by four times its length without one, so that readings take a fifth of
// the time at most, however connections come: a connection that comes
// after such a quiet spell is looked up at once, one that comes sooner
// waits for the next reading. While connections keep coming (a reading was
// for more than one, which came together), the next comes `interval` later
// at the soonest; what comes meanwhile is looked up in one reading. Times
// are passed in.
class TableReadings {
 public:
  explicit TableReadings(std::chrono::milliseconds interval) : interval_(interval) {}

  // Whether the tables may be read at `now`.
  bool may_read(SteadyTime now) const { return now >= next_; }
  SteadyTime next() const { return next_; }
  // A reading from `start` to `done`, for `connections` connections.
  void read(SteadyTime start, SteadyTime done, std::size_t connections) {
    const SteadyTime rested = done + 4 * (done - start);
    next_ = connections > 1 ? std::max<SteadyTime>(done + interval_, rested) : rested;
  }

 private:
  std::chrono::milliseconds interval_;
  SteadyTime next_{};
};

// Items of type T in the order of their times; each T holds its place in a
// public member `deadline` of type Deadlines<T>::Slot. An item is in the
// queue at most once.
template <class T>
class Deadlines {
  using Queue = std::multimap<SteadyTime, T*>;

 public:
  class Slot {
   public:
    bool armed() const { return at_.has_value(); }
    SteadyTime when() const { return (*at_)->first; }

   private:
    friend class Deadlines;
    std::optional<typename Queue::iterator> at_;
  };

  // Puts `item` at `when`, wherever it was.
  void arm(T& item, SteadyTime when) {
    disarm(item);
    item.deadline.at_ = queue_.emplace(when, &item);
  }
  // Puts `item` at `when` unless it is due earlier already: a look that
  // comes early finds nothing to do and puts it back, which costs less than
  // moving it at every step of a request.
  void arm_by(T& item, SteadyTime when) {
    if (!item.deadline.armed() || item.deadline.when() > when) arm(item, when);
  }
  void disarm(T& item) noexcept {
    if (item.deadline.at_) queue_.erase(*item.deadline.at_);
    item.deadline.at_.reset();
  }
  // The earliest item due by `now`, taken out of the queue; null when none is.
  T* pop_due(SteadyTime now) noexcept {
    if (queue_.empty() || queue_.begin()->first > now) return nullptr;
    T* item = queue_.begin()->second;
    disarm(*item);
    return item;
  }
  std::optional<SteadyTime> next() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.begin()->first;
  }
  std::size_t size() const { return queue_.size(); }

 private:
  Queue queue_;
};

}  // namespace relvo
