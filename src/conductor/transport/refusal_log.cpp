#include "conductor/transport/refusal_log.hpp"

#include <utility>

namespace relvo {

RefusalLog::RefusalLog(std::chrono::milliseconds interval, Write write)
    : interval_(interval), write_(std::move(write)) {}

RefusalLog::~RefusalLog() { flush(); }

void RefusalLog::counted(Kind& kind, SteadyTime now) {
  ++kind.untold;
  ++untold_;
  const SteadyTime due = kind.last_line + interval_;
  if (now >= due) {
    tell(kind, now);
  } else if (!next_due_ || due < *next_due_) {
    next_due_ = due;
  }
}

void RefusalLog::tell(Kind& kind, SteadyTime now) {
  const std::uint64_t n = kind.untold;
  untold_ -= n;
  kind.untold = 0;
  kind.last_line = now;
  if (n == 0) return;
  try {
    write(kind.count(n));
  } catch (...) {  // a line that cannot be made is lost, never the caller's work
  }
}

void RefusalLog::tell_due(SteadyTime now) {
  if (!next_due_ || now < *next_due_) return;
  next_due_.reset();
  for (auto& [key, kind] : kinds_) {
    if (kind.untold == 0) continue;
    const SteadyTime due = kind.last_line + interval_;
    if (now >= due) {
      tell(kind, now);
    } else if (!next_due_ || due < *next_due_) {
      next_due_ = due;
    }
  }
}

std::optional<SteadyTime> RefusalLog::next_due() const { return untold_ > 0 ? next_due_ : std::nullopt; }

void RefusalLog::flush() {
  if (untold_ == 0) return;
  // At the stop: no later line is held back by these.
  for (auto& [key, kind] : kinds_) tell(kind, kind.last_line);
  next_due_.reset();
}

void RefusalLog::write(const std::string& line) noexcept {
  try {
    if (write_) write_(line);
  } catch (...) {  // a line that cannot be written is dropped
  }
}

}  // namespace relvo
