// Standard output of the report server, written so that it never holds up
// the one serving loop.
//
// The server writes its client-tree dumps and a few lines to standard output.
// When that is a pipe, a socket or a terminal that nobody reads (a paused
// terminal, a detached session), a plain write would block once its buffer is
// full, and with it every later request. So such an output gets only what it
// can take at once, and the rest of the text is dropped.
//
// A pipe, a terminal or another character device is written through an open
// file description of our own, opened anew on the same file with O_NONBLOCK:
// the description behind the descriptor is shared with the controlling process
// and, on a terminal, with the shell, so its flags are never touched. The own
// description is opened on first use and kept while the descriptor refers to
// the same file. Each write takes as much of the text as the file takes at
// once, so one text is never split more than the file requires. A socket,
// which cannot be opened anew, is sent to with MSG_DONTWAIT. When the file
// cannot be opened anew, a FIFO is polled with a zero timeout before each
// piece of at most PIPE_BUF bytes (a pipe that polls writable has a free
// buffer page, so such a write goes through without waiting), and any other
// device gets nothing. The master side of a pseudo-terminal is such a device:
// opening it anew would make a new terminal.
//
// Regular files and block devices get the whole text through the descriptor
// itself: they do not wait for a reader, and a description of our own would
// not share the descriptor's offset.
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
