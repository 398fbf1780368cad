/*
 * Small helpers built on the system and the clock: host name, the running program's folder, the
 * clock reading, run-time text, file size by stat, file-name parts and logging-mode names.
 */
#include "core/pkgutils.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "core/clock.hpp"

namespace relvo {

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // Passing sizeof - 1 leaves the last zeroed byte untouched, so a cut name still ends. A failure
  // or an empty name gives "localhost".
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

std::string program_dir() {
  std::error_code ec;
  // The /proc/self/exe link names the running program. Any error reading it gives an empty string.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.parent_path().string();
}

DateTime get_time() { return now(); }

std::string format_timedelta(TimeSpan t) { return format_timespan_str(t); }

std::int64_t get_file_size(std::string_view path) {
  // One stat call tells both the kind and the size (it follows links, as
  // measuring the file they name does).
  const std::string p(path);
  struct stat st {};
  // A path with an embedded NUL is refused before c_str would cut it short and stat a different
  // path. A missing file, a directory or a FIFO all give the same error.
  if (p.find('\0') != std::string::npos || ::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw FileSizeError("cannot measure " + quote(path) + ": not a regular file");
  return static_cast<std::int64_t>(st.st_size);
}

std::string get_file_name(std::string_view path) {
  auto pos = path.rfind('/');
  // "dir/" gives "" and "a/b.txt" gives "b.txt".
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string logging_mode_name(LoggingMode m) {
  switch (m) {
    case LoggingMode::SingleFile: return "SingleFile";
    case LoggingMode::MultiFile: return "MultiFile";
  }
  // A value outside the enumerators falls back to "SingleFile".
  return "SingleFile";
}

Value logging_mode_value(LoggingMode m) { return Value(logging_mode_name(m)); }

}  // namespace relvo
