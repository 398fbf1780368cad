// Time source of the server, swappable so tests can fix the time.
#pragma once

#include <memory>
#include <string>

#include "core/value.hpp"

namespace relvo {

class Clock {
 public:
  virtual ~Clock() = default;
  // The local wall-clock time, microsecond precision, without time zone.
  virtual DateTime now() const = 0;
};

// Reads the system clock, shifted to local time.
class SystemClock : public Clock {
 public:
  DateTime now() const override;
};

// A clock that stands still until told otherwise.
class FixedClock : public Clock {
 public:
  explicit FixedClock(DateTime t) : t_(t) {}
  DateTime now() const override { return t_; }
  void set(DateTime t) { t_ = t; }
  void advance(TimeSpan d) { t_ += d; }

 private:
  DateTime t_;
};

// The process-wide clock; the system clock unless a test installs another.
const Clock& clock();
DateTime now();
void set_clock(std::shared_ptr<Clock> c);  // null restores the system clock

// Installs a clock for the lifetime of the guard.
class ScopedClock {
 public:
  explicit ScopedClock(std::shared_ptr<Clock> c);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::shared_ptr<Clock> previous_;
};

DateTime make_datetime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                       int microsecond = 0);
// The same reading with its sub-second part set to zero.
DateTime truncate_seconds(DateTime t);
// strftime in the C locale, on the reading's own fields.
std::string format_time(DateTime t, const char* fmt);
// format_time(t, "%Y-%m-%dT%H:%M:%S"), the reports' date form, made without
// strftime for the years 1000 to 9999 (reports write many of them).
std::string format_time_iso(DateTime t);

}  // namespace relvo
