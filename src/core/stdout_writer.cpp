#include "core/stdout_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "core/file_id.hpp"
#include "core/unique_fd.hpp"

namespace relvo {

namespace {

// What the writer thread holds at most that its files have not taken yet.
constexpr std::size_t kThreadQueueBytes = std::size_t{1} << 20;
constexpr const char* kThreadQueueSize = "1 MiB";
// The thread writes a text in pieces of at most this size, counting each
// piece written as room in its queue again.
constexpr std::size_t kThreadPiece = 64 * 1024;

// True for the master side of a pseudo-terminal.
bool is_pty_master(int fd) {
  unsigned int number = 0;
  return ::ioctl(fd, TIOCGPTN, &number) == 0;
}

int reopen_through_proc(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  int own;
  do {
    own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (own < 0 && errno == EINTR);
  return own;
}

// True while descriptor `fd` refers to `file`.
bool refers_to(int fd, const FileId& file) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && file_id(st) == file;
}

// A file that the writer thread writes to: a duplicate of the caller's
// descriptor, so that the text goes to the file the descriptor referred to
// when it was written, whatever becomes of the descriptor afterwards. It
// shares the caller's open file description, whose flags stay as they are.
struct ThreadTarget {
  ThreadTarget(int fd_, FileId file_) : fd(fd_), file(file_) {}
  ~ThreadTarget() {
    if (owned.load()) ::close(fd);
  }
  ThreadTarget(const ThreadTarget&) = delete;
  ThreadTarget& operator=(const ThreadTarget&) = delete;

  const int fd;
  const FileId file;
  std::atomic<bool> owned{true};  // false once the number was closed behind our back
  bool failed = false;            // a write failed: the rest goes nowhere (under the writer's mutex)
};

// The writer thread of this process and its queue.
class WriterThread {
 public:
  // Queues what fits of `text` for `to`; returns how many bytes were dropped.
  std::size_t queue(const std::shared_ptr<ThreadTarget>& to, std::string_view text) {
    std::lock_guard<std::mutex> lock(mu_);
    if (to->failed) return text.size();
    const std::size_t take = std::min(text.size(), kThreadQueueBytes - std::min(pending_, kThreadQueueBytes));
    if (take == 0 || (!running_ && !start())) return text.size();
    items_.push_back(Item{to, std::string(text.substr(0, take))});
    pending_ += take;
    work_.notify_one();
    return text.size() - take;
  }

  // Drops what is still queued for `to`, and writes nothing more to it.
  void give_up(const std::shared_ptr<ThreadTarget>& to) {
    std::lock_guard<std::mutex> lock(mu_);
    to->failed = true;
  }

  bool wait_until_written(std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> lock(mu_);
    return written_.wait_for(lock, within, [this] { return pending_ == 0; });
  }

  // Around a fork (see the fork handlers below).
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }
  // In the child of a fork: the thread is not there, and what it had to write
  // is its parent's. The condition variables may count the thread as
  // waiting: fresh ones take their place.
  void forget_in_child() {
    items_.clear();
    pending_ = 0;
    running_ = false;
    new (&work_) std::condition_variable;
    new (&written_) std::condition_variable;
    mu_.unlock();
  }

 private:
  struct Item {
    std::shared_ptr<ThreadTarget> to;
    std::string text;
  };

  // Starts the thread, with every signal blocked in it: a write to a pipe
  // without a reader then fails instead of raising SIGPIPE, and a write to
  // a terminal from the background goes out instead of stopping the whole
  // process with SIGTTOU. Called with mu_ held.
  bool start();

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      work_.wait(lock, [this] { return !items_.empty(); });
      Item item = std::move(items_.front());
      items_.pop_front();
      std::string_view rest = item.text;
      while (!rest.empty() && !item.to->failed) {
        const std::string_view piece = rest.substr(0, kThreadPiece);
        lock.unlock();
        const ssize_t n = write_piece(item.to->fd, piece);
        lock.lock();
        if (n <= 0) {
          item.to->failed = true;
          break;
        }
        pending_ -= static_cast<std::size_t>(n);
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      pending_ -= rest.size();
      if (pending_ == 0) written_.notify_all();
    }
  }

  // Writes some of `piece`, waiting as long as the file takes; returns how
  // many bytes went out, or -1 when the file failed.
  static ssize_t write_piece(int fd, std::string_view piece) {
    for (;;) {
      const ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return -1;
      // Someone made the shared description non-blocking: wait for room.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return -1;
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return -1;
    }
  }

  std::mutex mu_;
  std::condition_variable work_;     // items_ is no longer empty
  std::condition_variable written_;  // pending_ is 0
  std::deque<Item> items_;
  std::size_t pending_ = 0;  // bytes queued or being written
  bool running_ = false;
};

// The ways to the file that a descriptor refers to: a non-blocking
// description of our own, opened anew on first use and kept until the
// descriptor refers to another file; or, when the file cannot be opened
// anew, the writer thread's duplicate of the descriptor.
class FileWays {
 public:
  struct Way {
    int own = -1;                          // our description, or -1
    std::shared_ptr<ThreadTarget> thread;  // else the thread's target, or none: the file gets nothing
  };

  Way on(int fd, const struct stat& st, WriterThread& writer) {
    const FileId file = file_id(st);
    if (!tried_ || file != file_ || !still_ours()) open_ways(fd, st, file, writer);
    return Way{own_, thread_};
  }

  // The system's reason why the file last tried could not be opened anew.
  int reopen_error() const { return reopen_error_; }

  // The next text opens its file anew, through `reopen`.
  ReopenFile set_reopen(ReopenFile reopen) {
    const ReopenFile before = reopen_;
    reopen_ = reopen;
    tried_ = false;
    return before;
  }

 private:
  bool still_ours() const {
    if (own_ >= 0) return refers_to(own_, file_);
    return !thread_ || refers_to(thread_->fd, file_);
  }

  void open_ways(int fd, const struct stat& st, const FileId& file, WriterThread& writer) {
    if (own_ >= 0 && refers_to(own_, file_)) ::close(own_);  // else closed behind our back: not ours to close
    own_ = -1;
    if (thread_ && !refers_to(thread_->fd, thread_->file)) {
      thread_->owned = false;
      writer.give_up(thread_);
    }
    thread_.reset();
    tried_ = true;
    file_ = file;
    if (S_ISCHR(st.st_mode) && is_pty_master(fd)) return;
    own_ = reopen_(fd);
    if (own_ >= 0) return;
    reopen_error_ = errno;
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (dup >= 0) thread_ = std::make_shared<ThreadTarget>(dup, file);
  }

  ReopenFile reopen_ = reopen_through_proc;
  bool tried_ = false;  // file_ holds the file last opened (or tried)
  FileId file_;
  int own_ = -1;
  std::shared_ptr<ThreadTarget> thread_;
  int reopen_error_ = 0;
};

// The process's standard output writer. Never destroyed: the thread may be
// writing while the process exits.
struct Shared {
  std::mutex mu;  // guards all but the writer, which has its own
  FileWays ways;
  WriterThread writer;
  bool thread_used = false;  // a text went through the thread in this process
  bool notice_said = false;  // and print_stdout said why
  int thread_reason = 0;     // the reason it said
};

Shared& shared() {
  static Shared* const s = new Shared;
  return *s;
}

// A fork takes both mutexes first, so that neither is held by another thread
// in the child; the child has no writer thread and starts its own when it
// writes.
void before_fork() {
  shared().mu.lock();
  shared().writer.lock();
}

void after_fork_in_parent() {
  shared().writer.unlock();
  shared().mu.unlock();
}

void after_fork_in_child() {
  Shared& s = shared();
  s.writer.forget_in_child();
  s.thread_used = false;
  s.notice_said = false;
  s.mu.unlock();
}

bool WriterThread::start() {
  static const bool fork_handlers = ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
  if (!fork_handlers) return false;  // a fork could find a mutex held by a thread that is not there
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  try {
    std::thread([this] { run(); }).detach();
    running_ = true;
  } catch (const std::system_error&) {
    // No thread: the text is dropped, and the next one tries again.
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return running_;
}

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

// Writes what our own non-blocking description takes now: as much as it can
// in each write.
std::size_t write_what_it_takes(int fd, std::string_view text) {
  while (!text.empty() && takes_bytes_now(fd)) {
    const ssize_t n = ::write(fd, text.data(), text.size());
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

// A file that is neither written through the descriptor itself nor sent to:
// a pipe, a terminal, another character device.
bool needs_a_way(const struct stat& st) {
  return !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISSOCK(st.st_mode);
}

// The system's reason for the writer thread, when a text went through it in
// this process and print_stdout has not said so yet.
std::optional<int> thread_notice_due() {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.thread_used || s.notice_said) return std::nullopt;
  s.notice_said = true;
  return s.thread_reason;
}

}  // namespace

std::size_t write_without_blocking(int fd, std::string_view text) {
  if (text.empty()) return 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return text.size();
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return write_all(fd, text);
  if (S_ISSOCK(st.st_mode)) return send_what_fits(fd, text);
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mu);
  const FileWays::Way way = s.ways.on(fd, st, s.writer);
  if (way.own >= 0) return write_what_it_takes(way.own, text);
  if (!way.thread) return text.size();  // a pseudo-terminal's master side, or no descriptor to spare
  if (!s.thread_used) s.thread_reason = s.ways.reopen_error();
  s.thread_used = true;
  return s.writer.queue(way.thread, text);
}

bool written_from_a_thread(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !needs_a_way(st)) return false;
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mu);
  const FileWays::Way way = s.ways.on(fd, st, s.writer);
  return way.own < 0 && way.thread != nullptr;
}

bool wait_until_written(std::chrono::milliseconds within) { return shared().writer.wait_until_written(within); }

ReopenFile set_reopen_file(ReopenFile reopen) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.ways.set_reopen(reopen);
}

void warn_dropped_output(Logger& log, std::size_t dropped, std::size_t total, std::string_view what) {
  if (dropped == 0) return;
  log.warning("Standard output is not taking {}: {} of its {} bytes dropped", what, dropped, total);
}

void print_stdout(std::string_view text, Logger& log, std::string_view what) {
  const std::size_t dropped = write_without_blocking(STDOUT_FILENO, text);
  if (const std::optional<int> reason = thread_notice_due()) {
    // Said where the person who started the server looks first, and in the report log.
    const std::string why = "cannot be opened anew (" + std::generic_category().message(*reason) +
                            "): it is written from a thread of its own, which keeps at most " + kThreadQueueSize +
                            " that it has not written yet; what does not fit is dropped";
    log.info("Standard output {}", why);
    (void)write_without_blocking(STDERR_FILENO, "Relvo server: standard output " + why + "\n");
  }
  warn_dropped_output(log, dropped, text.size(), what);
}

}  // namespace relvo
