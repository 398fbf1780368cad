// Standard output of the report server, written so that it never holds up
// the one serving loop.
//
// The server writes its client-tree dumps and a few lines to standard output.
// When that is a pipe or a socket that nobody reads, a plain write would
// block once the buffer is full, and with it every later request. So a
// pipe or socket gets only what it can take at once, and the rest of the text
// is dropped. Before each piece of at most PIPE_BUF bytes a pipe is polled
// with a zero timeout (a pipe that polls writable has a free buffer page, so
// a write of PIPE_BUF bytes or fewer goes through without waiting); a socket
// is sent to with MSG_DONTWAIT. The descriptor's own flags are left alone:
// its open file description is shared with the controlling process.
//
// Regular files, terminals and other devices get the whole text, as before.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/logging.hpp"

namespace relvo {

// Writes `text` to descriptor `fd` as above; returns how many of its bytes
// were dropped (0 when all of it went out). A descriptor that fails (closed,
// or a pipe without a reader) drops the rest as well.
std::size_t write_without_blocking(int fd, std::string_view text);

// Writes `text` to standard output; when some of it was dropped, logs one
// warning in `log` naming `what` was cut and how many bytes.
void print_stdout(std::string_view text, Logger& log, std::string_view what);

// The warning of print_stdout, for a writer that logs it later.
void warn_dropped_output(Logger& log, std::size_t dropped, std::size_t total, std::string_view what);

}  // namespace relvo
