#include "core/pkgutils.hpp"

#include <filesystem>
#include <system_error>

#include "core/clock.hpp"

namespace relvo {

DateTime get_time() { return now(); }

std::string format_timedelta(TimeSpan t) { return format_timespan_str(t); }

std::int64_t get_file_size(std::string_view path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p{std::string(path)};
  fs::file_status st = fs::status(p, ec);
  if (ec || !fs::is_regular_file(st))
    throw FileSizeError("cannot measure " + quote(path) + ": not a regular file");
  auto size = fs::file_size(p, ec);
  if (ec) throw FileSizeError("cannot measure " + quote(path) + ": " + ec.message());
  return static_cast<std::int64_t>(size);
}

std::string get_file_name(std::string_view path) {
  auto pos = path.rfind('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string logging_mode_name(LoggingMode m) {
  switch (m) {
    case LoggingMode::SingleFile: return "SingleFile";
    case LoggingMode::MultiFile: return "MultiFile";
  }
  return "SingleFile";
}

Value logging_mode_value(LoggingMode m) { return Value(logging_mode_name(m)); }

}  // namespace relvo
