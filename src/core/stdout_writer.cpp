#include "core/stdout_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <string>

#include "core/file_id.hpp"
#include "core/unique_fd.hpp"

namespace relvo {

namespace {

// True for the master side of a pseudo-terminal.
bool is_pty_master(int fd) {
  unsigned int number = 0;
  return ::ioctl(fd, TIOCGPTN, &number) == 0;
}

// A non-blocking open file description of our own on the file that a
// descriptor refers to, opened on first use and kept until the descriptor
// refers to another file.
class OwnDescription {
 public:
  // Our descriptor on the file of `fd` (whose fstat is `st`), or -1 when
  // that file cannot be opened anew.
  int on(int fd, const struct stat& st) {
    const FileId file = file_id(st);
    if (!tried_ || file != file_) {
      if (still_ours()) ::close(own_);
      tried_ = true;
      file_ = file;
      own_ = S_ISCHR(st.st_mode) && is_pty_master(fd) ? -1 : open_again(fd);
    } else if (own_ >= 0 && !still_ours()) {
      own_ = open_again(fd);  // closed behind our back: its number is not ours any more
    }
    return own_;
  }

 private:
  bool still_ours() const {
    struct stat st {};
    return own_ >= 0 && ::fstat(own_, &st) == 0 && file_id(st) == file_;
  }

  static int open_again(int fd) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    int own;
    do {
      own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (own < 0 && errno == EINTR);
    return own;
  }

  bool tried_ = false;  // file_ holds the file last opened (or tried)
  FileId file_;
  int own_ = -1;
};

// True when `fd` can take some bytes now; false when it is full or failed (a
// pipe without a reader, a hung-up terminal), so that no write raises SIGPIPE.
bool takes_bytes_now(int fd) {
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
  }
}

// Writes what `fd` takes now, at most `piece` bytes at a time: our own
// non-blocking description takes as much as it can in one write, while a
// blocking pipe is given PIPE_BUF bytes at most, which a pipe that polls
// writable takes without waiting.
std::size_t write_what_it_takes(int fd, std::string_view text, std::size_t piece) {
  while (!text.empty() && takes_bytes_now(fd)) {
    const ssize_t n = ::write(fd, text.data(), std::min(text.size(), piece));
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
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return write_all(fd, text);
  if (S_ISSOCK(st.st_mode)) return send_what_fits(fd, text);
  static std::mutex mu;
  static OwnDescription own;
  std::lock_guard<std::mutex> lock(mu);
  if (const int mine = own.on(fd, st); mine >= 0) return write_what_it_takes(mine, text, text.size());
  if (S_ISFIFO(st.st_mode)) return write_what_it_takes(fd, text, PIPE_BUF);
  return text.size();  // a device that might make us wait gets nothing
}

void warn_dropped_output(Logger& log, std::size_t dropped, std::size_t total, std::string_view what) {
  if (dropped == 0) return;
  log.warning("Standard output is not taking {}: {} of its {} bytes dropped", what, dropped, total);
}

void print_stdout(std::string_view text, Logger& log, std::string_view what) {
  warn_dropped_output(log, write_without_blocking(STDOUT_FILENO, text), text.size(), what);
}

}  // namespace relvo
