// Small utilities the report elements lean on: the clock reading of the
// elements, the run-time text, file measuring and naming, the logging mode.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/value.hpp"

namespace relvo {

// This machine's host name; "localhost" when it gives none.
std::string host_name();

// The folder of the running program; empty when it cannot be read.
std::string program_dir();

// The current local date and time with its sub-second part (the injectable clock).
DateTime get_time();

// The text written for a run time: "0:00:05", "1 day, 2:03:04", "0:00:00.250000".
std::string format_timedelta(TimeSpan t);

// Raised when a path cannot be measured.
class FileSizeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Size in bytes of the regular file at `path`. Only regular files (after
// following symbolic links) are measured, and the file is never opened, so a
// FIFO or device named by a client cannot block the caller. Anything else, a
// missing file included, raises FileSizeError.
std::int64_t get_file_size(std::string_view path);

// The file-name part of a path: what follows the last '/', "" for "" or "dir/".
std::string get_file_name(std::string_view path);

// Logging modes of a report; elements only ever hand out SingleFile.
enum class LoggingMode { SingleFile, MultiFile };

std::string logging_mode_name(LoggingMode m);  // "SingleFile", "MultiFile"
// The mode as an element field holds it (its name as text).
Value logging_mode_value(LoggingMode m);

}  // namespace relvo
