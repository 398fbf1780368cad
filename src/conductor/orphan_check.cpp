/*
 * Decides whether the server has lost its controlling process. The real check runs at most once
 * per interval, and it tells the serving loop how long it may wait before the next check is due.
 */
#include "conductor/orphan_check.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace relvo {

namespace {
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

OrphanCheck::OrphanCheck(pid_t controller, int interval_s, Sources sources)
    : controller_(controller), interval_s_(interval_s), sources_(std::move(sources)) {
  // An empty source falls back to the steady clock or the real process ids, so only the sources
  // given replace the system's.
  if (!sources_.wall_clock) sources_.wall_clock = monotonic_seconds;
  if (!sources_.parent_pid) sources_.parent_pid = [] { return getppid(); };
  if (!sources_.own_pid) sources_.own_pid = [] { return getpid(); };
  last_orphan_check_time = sources_.wall_clock();
}

bool OrphanCheck::due_and_orphaned() {
  double now = sources_.wall_clock();
  // Only strictly more than the interval counts: exactly `interval_s` after the last check is not
  // yet due.
  if (now - last_orphan_check_time <= interval_s_) return false;
  last_orphan_check_time = now;
  pid_t parent = sources_.parent_pid();
  pid_t self = sources_.own_pid();
  return parent != controller_ && self != 1;
}

std::chrono::milliseconds OrphanCheck::until_next_check() const {
  double left = last_orphan_check_time + interval_s_ - sources_.wall_clock();
  // One millisecond past the due time, so the check then finds "more than".
  long long ms = static_cast<long long>(std::ceil(std::max(0.0, left) * 1000.0)) + 1;
  // Capped at one second, so the loop waits no longer than that. With 2.5 s left, the result is
  // 2501 ms, then capped to 1000.
  return std::chrono::milliseconds(std::min<long long>(ms, 1000));
}

}  // namespace relvo
