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
// which cannot be opened anew, is sent to with MSG_DONTWAIT.
//
// A file that cannot be opened anew (a terminal owned by another user when the
// server runs through su or setpriv, or any file where /proc is missing) is
// written from a thread of its own, through a duplicate of the descriptor: the
// caller only queues the text, and the thread writes it through the shared
// description, which stays blocking. The queue holds at most 1 MiB that the
// file has not taken yet; what does not fit is dropped. The thread is started
// by the first text that needs it, in the process that writes it: a server
// process is forked before it writes, so the controlling process never has
// that thread. Should a process fork after starting it, the child starts a
// thread of its own when it writes, and what its parent had queued is its
// parent's to write. What the queue holds when the process ends is lost.
//
// The master side of a pseudo-terminal gets nothing: opening it anew would
// make a new terminal, and what is written into it is input to whatever runs
// on that terminal.
//
// Regular files and block devices get the whole text through the descriptor
// itself: they do not wait for a reader, and a description of our own would
// not share the descriptor's offset.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "core/logging.hpp"

namespace relvo {

// Writes `text` to descriptor `fd` as above; returns how many of its bytes
// were dropped (0 when all of it went out or was queued). A descriptor that
// fails (closed, or a pipe without a reader) drops the rest as well, and so
// does every later text for a file on which the thread's write failed.
std::size_t write_without_blocking(int fd, std::string_view text);

// Whether texts for `fd` go through the writer thread: its file cannot be
// opened anew. A text that is to come out of a process forked later is best
// kept for that process, so that the thread is started there.
bool written_from_a_thread(int fd);

// Waits until the writer thread has written everything queued in this
// process, for at most `within`; true when it has.
bool wait_until_written(std::chrono::milliseconds within);

// Writes `text` to standard output; when some of it was dropped, logs one
// warning in `log` naming `what` was cut and how many bytes. After the first
// text that goes through the writer thread, it says once in each process
// why: one line in `log` and one on standard error.
void print_stdout(std::string_view text, Logger& log, std::string_view what);

// The warning of print_stdout, for a writer that logs it later.
void warn_dropped_output(Logger& log, std::size_t dropped, std::size_t total, std::string_view what);

// How a descriptor's file is opened anew: a new descriptor of the file that
// `fd` refers to, opened for writing with O_NONBLOCK, or -1 with errno set.
// By default through /proc/self/fd; tests put one in place that fails as it
// does for another user's terminal. Returns the one it replaces; the next
// text opens its file anew through the new one.
using ReopenFile = int (*)(int fd);
ReopenFile set_reopen_file(ReopenFile reopen);

}  // namespace relvo
