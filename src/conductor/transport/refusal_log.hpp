// Log lines that callers can cause, kept to a bounded number: the first
// event of each kind (and caller) is written in full, the later ones are
// counted, and at most one line per interval says how many came since the
// last line. Counts still pending are written by flush(), at the stop.
//
// A kind is a key of the caller's choosing ("peer 1000", "budget" ...); the
// time is passed in with every call, so that nothing here reads a clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "conductor/transport/reading_deadlines.hpp"

namespace relvo {

class RefusalLog {
 public:
  using Write = std::function<void(const std::string& line)>;
  // The line that counts `n` events of a kind after its first.
  using CountLine = std::function<std::string(std::uint64_t n)>;

  RefusalLog(std::chrono::milliseconds interval, Write write);
  // Writes the counts still pending.
  ~RefusalLog();
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // One more event of `key` at `now`. The first of its key writes `first()`
  // and keeps `count` for the key's later lines; a later one is counted, and
  // the count is written at once when the key's last line is `interval` old.
  template <class FirstLine>
  void note(const std::string& key, SteadyTime now, FirstLine&& first, CountLine count) {
    auto [it, is_new] = kinds_.try_emplace(key);
    if (is_new) {
      it->second.last_line = now;
      it->second.count = std::move(count);
      try {
        write(first());
      } catch (...) {  // a line that cannot be made is lost, never the caller's work
      }
      return;
    }
    counted(it->second, now);
  }

  // Writes the counts that are due by `now`.
  void tell_due(SteadyTime now);
  // When the next pending count comes due; none while nothing is pending.
  std::optional<SteadyTime> next_due() const;
  // Writes every pending count now.
  void flush();

 private:
  struct Kind {
    SteadyTime last_line;
    std::uint64_t untold = 0;  // since the last line
    CountLine count;
  };

  void counted(Kind& kind, SteadyTime now);
  void tell(Kind& kind, SteadyTime now);
  void write(const std::string& line) noexcept;

  std::chrono::milliseconds interval_;
  Write write_;
  std::map<std::string, Kind> kinds_;
  std::uint64_t untold_ = 0;              // in all kinds
  std::optional<SteadyTime> next_due_;    // no later than the earliest pending count's time
};

}  // namespace relvo
