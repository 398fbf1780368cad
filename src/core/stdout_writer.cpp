#include "core/stdout_writer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "core/unique_fd.hpp"

namespace relvo {

namespace {

// Writes what the pipe takes now, PIPE_BUF bytes at a time.
std::size_t write_what_fits(int fd, std::string_view text) {
  while (!text.empty()) {
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || !(p.revents & POLLOUT) || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) break;
    const std::size_t piece = std::min<std::size_t>(text.size(), PIPE_BUF);
    const ssize_t n = ::write(fd, text.data(), piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return text.size();
}

// Sends what the socket takes now: the call itself does not wait, and a
// socket whose peer is gone fails without a signal.
std::size_t send_what_fits(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return text.size();
}

}  // namespace

std::size_t write_without_blocking(int fd, std::string_view text) {
  if (text.empty()) return 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return text.size();
  if (S_ISFIFO(st.st_mode)) return write_what_fits(fd, text);
  if (S_ISSOCK(st.st_mode)) return send_what_fits(fd, text);
  return write_all(fd, text);
}

void warn_dropped_output(Logger& log, std::size_t dropped, std::size_t total, std::string_view what) {
  if (dropped == 0) return;
  log.warning("Standard output is not taking {}: {} of its {} bytes dropped", what, dropped, total);
}

void print_stdout(std::string_view text, Logger& log, std::string_view what) {
  warn_dropped_output(log, write_without_blocking(STDOUT_FILENO, text), text.size(), what);
}

}  // namespace relvo
