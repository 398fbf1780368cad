#include "core/clock.hpp"

#include <locale.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <system_error>

namespace relvo {

namespace {
std::shared_ptr<Clock>& current_clock() {
  static std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
  return c;
}

// The C locale that times are formatted in, made on first use. Making it
// fails only when memory runs short: that formatting fails with the reason,
// and the next one tries again.
locale_t c_locale() {
  static std::once_flag made;
  static locale_t c = static_cast<locale_t>(0);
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
  return t + seconds(local.tm_gmtoff);
}

const Clock& clock() { return *current_clock(); }
DateTime now() { return current_clock()->now(); }

void set_clock(std::shared_ptr<Clock> c) {
  current_clock() = c ? std::move(c) : std::make_shared<SystemClock>();
}

ScopedClock::ScopedClock(std::shared_ptr<Clock> c) : previous_(current_clock()) { set_clock(std::move(c)); }
ScopedClock::~ScopedClock() { set_clock(previous_); }

DateTime make_datetime(int year, int month, int day, int hour, int minute, int second, int microsecond) {
  using namespace std::chrono;
  sys_days d = year_month_day{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
  return DateTime(d) + hours(hour) + minutes(minute) + seconds(second) + microseconds(microsecond);
}

DateTime truncate_seconds(DateTime t) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::floor<std::chrono::seconds>(t));
}

std::string format_time(DateTime t, const char* fmt) {
  using namespace std::chrono;
  std::time_t secs = static_cast<std::time_t>(floor<seconds>(t).time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[256];
  std::size_t n = strftime_l(buf, sizeof buf, fmt, &tm, c_locale());
  return std::string(buf, n);
}

}  // namespace relvo
