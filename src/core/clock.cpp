/*
 * Keeps the process-wide clock as a shared pointer in a function-local static. clock(), now(),
 * set_clock and ScopedClock all read or replace that pointer. A ScopedClock puts back the pointer
 * it found, so nested guards unwind in reverse order. SystemClock shifts UTC by the local zone
 * offset, so each DateTime holds local wall time with no zone. The formatting helpers read a
 * DateTime's fields through gmtime_r, so a local reading prints as the local time it holds.
 */
#include "core/clock.hpp"

#include <locale.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <system_error>

namespace relvo {

namespace {
std::shared_ptr<Clock>& current_clock() {
  // Built on the first call, which also makes the system clock the default.
  static std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
  return c;
}

// The C locale that times are formatted in, made on first use. Making it
// fails only when memory runs short: that formatting fails with the reason,
// and the next one tries again.
locale_t c_locale() {
  static std::once_flag made;
  static locale_t c = static_cast<locale_t>(0);
  // call_once counts the flag as done only when the lambda returns, which is what lets a failed
  // creation be tried again.
  std::call_once(made, [] {
    locale_t l = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0))
      throw std::system_error(errno, std::generic_category(), "newlocale of the C locale");
    c = l;
  });
  return c;
}
}  // namespace

DateTime SystemClock::now() const {
  using namespace std::chrono;
  auto t = time_point_cast<microseconds>(system_clock::now());
  std::time_t secs = system_clock::to_time_t(time_point_cast<seconds>(t));
  std::tm local{};
  localtime_r(&secs, &local);
  // tm_gmtoff is the zone's offset east of UTC in seconds. At UTC+1 it is 3600, so 11:00 UTC
  // becomes 12:00.
  return t + seconds(local.tm_gmtoff);
}

const Clock& clock() { return *current_clock(); }
DateTime now() { return current_clock()->now(); }

void set_clock(std::shared_ptr<Clock> c) {
  // A null pointer installs a fresh SystemClock.
  current_clock() = c ? std::move(c) : std::make_shared<SystemClock>();
}

ScopedClock::ScopedClock(std::shared_ptr<Clock> c) : previous_(current_clock()) { set_clock(std::move(c)); }
ScopedClock::~ScopedClock() { set_clock(previous_); }

DateTime make_datetime(int year, int month, int day, int hour, int minute, int second, int microsecond) {
  using namespace std::chrono;
  sys_days d = year_month_day{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
  // The time fields are added as durations and not checked. An hour of 25 therefore lands at 01:00
  // of the next day.
  return DateTime(d) + hours(hour) + minutes(minute) + seconds(second) + microseconds(microsecond);
}

DateTime truncate_seconds(DateTime t) {
  // floor, not a cast, so a reading before 1970 such as -0.5 s becomes -1 s, the start of its own
  // second.
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::floor<std::chrono::seconds>(t));
}

std::string format_time(DateTime t, const char* fmt) {
  using namespace std::chrono;
  std::time_t secs = static_cast<std::time_t>(floor<seconds>(t).time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[256];
  // The C locale keeps names such as %a and %b independent of the process locale. strftime_l
  // returns 0 when the text does not fit in 256 bytes, which gives an empty string.
  std::size_t n = strftime_l(buf, sizeof buf, fmt, &tm, c_locale());
  return std::string(buf, n);
}

std::string format_time_iso(DateTime t) {
  using namespace std::chrono;
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const int year = static_cast<int>(ymd.year());
  // Outside four-digit years the hand-written layout below would not match %Y, so strftime is
  // used.
  if (year < 1000 || year > 9999) return format_time(t, "%Y-%m-%dT%H:%M:%S");
  const hh_mm_ss<seconds> hms{floor<seconds>(t) - day};
  const int fields[] = {year,
                        static_cast<int>(static_cast<unsigned>(ymd.month())),
                        static_cast<int>(static_cast<unsigned>(ymd.day())),
                        static_cast<int>(hms.hours().count()),
                        static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count())};
  // This template holds the separators at offsets 4, 7, 10, 13 and 16, and put fills in the digits
  // around them.
  char buf[20] = "0000-00-00T00:00:00";
  auto put = [&](int at, int v, int width) {
    // Writes digits from right to left, padding with zeros. put(5, 7, 2) stores '0' then '7' at
    // buf[5..6].
    for (int i = at + width - 1; i >= at; --i, v /= 10) buf[i] = static_cast<char>('0' + v % 10);
  };
  put(0, fields[0], 4);
  put(5, fields[1], 2);
  put(8, fields[2], 2);
  put(11, fields[3], 2);
  put(14, fields[4], 2);
  put(17, fields[5], 2);
  return std::string(buf, 19);
}

}  // namespace relvo
