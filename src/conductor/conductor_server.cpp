// The server process of the Conductor: start (fork and wait for the port),
// serve (the XML-RPC endpoint and its loop, in the child), stop, and the exit
// of an orphaned server.
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <system_error>
#include <thread>

#include "conductor/conductor.hpp"
#include "conductor/transport/http_endpoint.hpp"
#include "conductor/log_it.hpp"
#include "conductor/orphan_check.hpp"
#include "conductor/xmlrpc_dispatch.hpp"
#include "core/stdout_writer.hpp"
#include "core/tree_memory.hpp"
#include "core/unique_fd.hpp"
#include "exceptions/fault_catalog.hpp"

#if RELVO_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

namespace relvo {

namespace {

constexpr int kStartAttempts = 30;
// How long a server process waits for the writer thread to write the start
// banner before it publishes its port.
constexpr std::chrono::seconds kBannerWait{2};

// ---- daemon children: a normal exit of the controller stops them -----------

std::vector<pid_t>& daemon_children() {
  static auto* children = new std::vector<pid_t>();  // never destroyed: used at exit
  return *children;
}

void stop_daemon_children() {
  for (pid_t child : daemon_children()) {
    kill(child, SIGTERM);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  daemon_children().clear();
}

void add_daemon_child(pid_t child) {
  static const bool registered = [] {
    std::atexit(stop_daemon_children);
    return true;
  }();
  (void)registered;
  daemon_children().push_back(child);
}

void remove_daemon_child(pid_t child) {
  auto& v = daemon_children();
  std::erase(v, child);
}

// Waits for the child's end and returns its wait status; retries when a
// signal interrupts the wait.
int reap(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  return status;
}

// ---- the server child's stop on SIGTERM ---------------------------------------
//
// The handler only notes the stop and makes the wake descriptor readable:
// the serving loop's wait ends at once, a request being answered is
// finished, and the loop reads the flag after each turn (a plain load, no
// system call). Set in the child only.

volatile sig_atomic_t stop_asked = 0;
int stop_wake_fd = -1;  // an eventfd, written by the handler

void on_stop_signal(int) {
  const int saved = errno;
  stop_asked = 1;
  const std::uint64_t one = 1;
  (void)!write(stop_wake_fd, &one, sizeof one);
  errno = saved;
}

// From now on SIGTERM asks the server to stop instead of killing it.
void catch_stop_signal() {
  stop_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_wake_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd for the server's stop");
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // The request being answered goes on: its system calls are restarted.
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGTERM, &action, nullptr) != 0)
    throw std::system_error(errno, std::generic_category(), "sigaction for the server's stop");
}

// Ends the process killed by SIGTERM, as the signal's default action does.
[[noreturn]] void die_of_stop_signal() {
  signal(SIGTERM, SIG_DFL);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_UNBLOCK, &term, nullptr);
  raise(SIGTERM);
  _exit(128 + SIGTERM);  // not reached
}

#if RELVO_ADDRESS_SANITIZER
// Whether nothing is left that should have been freed: no report element
// alive (the tree pool keeps its runs reachable, so LeakSanitizer never
// sees an element; the pool's count does, and it leaves out the shared
// defaults made for good) and no leak that LeakSanitizer finds. What leaked
// goes to standard error; LeakSanitizer writes its own report.
bool memory_released() {
  bool released = true;
  if (const std::size_t live = tree_live_elements(); live != 0) {
    const std::string line = "Relvo server (pid " + std::to_string(getpid()) + "): " + std::to_string(live) +
                             (live == 1 ? " report element" : " report elements") + " left alive at its stop\n";
    (void)write_all(STDERR_FILENO, line);
    released = false;
  }
  if (__lsan_do_recoverable_leak_check() != 0) released = false;
  return released;
}
#endif

// Raises the soft limit of open descriptors to the hard limit and returns how
// many connections the endpoint may then hold, keeping some descriptors for
// the log files and the listening socket, and never more than kMost: the HTTP
// engine keeps a memory pool of 32 KiB for each open connection (its default
// per-connection limit, which the endpoint leaves alone), so 10,000 connections
// opened within the idle timeout hold at most about 320 MiB of pools, besides
// the bodies in flight, which have their own budget.
unsigned connection_limit_for_descriptors() {
  constexpr rlim_t kReserved = 32;
  constexpr rlim_t kMost = 10'000;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return HttpEndpointOptions{}.connection_limit;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return kMost;
  const rlim_t fit = limit.rlim_cur > 2 * kReserved ? limit.rlim_cur - kReserved : limit.rlim_cur / 2;
  return static_cast<unsigned>(std::min(fit, kMost));
}

// A site lets every local user report to a server on a loopback address by
// setting RELVO_ALLOW_LOCAL_USERS to "1", "true" or "yes"; "", "0", "false",
// "no" and no variable at all keep them out. Any other value throws
// SettingError: a typing mistake must not open the server by chance.
bool every_local_user_allowed() {
  const char* given = std::getenv("RELVO_ALLOW_LOCAL_USERS");
  if (!given) return false;
  const std::string_view value(given);
  if (value == "1" || value == "true" || value == "yes") return true;
  if (value.empty() || value == "0" || value == "false" || value == "no") return false;
  throw SettingError("RELVO_ALLOW_LOCAL_USERS is '" + loggable(value) +
                     "': it takes 1, true or yes to serve every local user, or \"\", 0, false or no to "
                     "serve only this user and root");
}

}  // namespace

// ---- controlling process ------------------------------------------------------

Conductor::ServerTriple Conductor::start_server() {
  if (_isserverstarted) {
    _log->warning("Server has already been started with pid {}.",
                  _serverpid ? std::to_string(*_serverpid) : std::string("None"));
    return {_serverpid.value_or(0), _port(), _hostname};
  }
  every_local_user_allowed();  // a value it does not take stops the start here, before any fork
  _isserverstarted = true;
  // The integer may hold a port given to the constructor or the port of a
  // server stopped before: only a port published by this child may end the wait.
  _port(0);
  _controller_pid = getpid();
  _svr_reaped = false;
  Logger::flush_all();
  std::cout.flush();
  pid_t child = fork();
  if (child < 0) {
    int err = errno;
    _isserverstarted = false;
    throw std::system_error(err, std::generic_category(), "fork of the Relvo server");
  }
  if (child == 0) {
    signal(SIGPIPE, SIG_IGN);
    // A write beyond the file-size limit fails with EFBIG instead of ending
    // the server: the report request answers a fault, the log counts its
    // lost lines, and every report already recorded stays in memory.
    signal(SIGXFSZ, SIG_IGN);
    daemon_children().clear();  // the controller's other children are not ours to stop
    int status = 0;
    try {
      // Caught before the signal mask inherited from the controller is
      // cleared: a SIGTERM that came while it was blocked is a stop too.
      catch_stop_signal();
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (!_server_banner.empty()) {
        // Before the port is published, so that a controller's own line
        // after the start comes after the banner; a terminal that does not
        // take it holds the start up for kBannerWait at most.
        print_stdout(_server_banner, *_log, "the start banner");
        wait_until_written(kBannerWait);
      }
      run_server();
    } catch (const std::exception& e) {
      _log->error("Relvo server could not run: {}", e.what());
      status = 1;
    } catch (...) {
      status = 1;
    }
    if (status == 0 && stop_asked) end_stopped_server();
    Logger::flush_all();
    _exit(status);
  }
  _svr_process = child;
  _svr_status.reset();
  add_daemon_child(child);
  _server_banner.clear();  // the first server process has it

  auto read_port = _start_hooks.read_port ? _start_hooks.read_port : [this] { return _port(); };
  auto pause = _start_hooks.pause ? _start_hooks.pause : [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
  int attempt = 1;
  std::int32_t port = 0;
  while ((port = read_port()) == 0) {
    if (attempt > 5) _log->warning("Attempt {} out of {} to launch Relvo server", attempt, kStartAttempts);
    pause();
    ++attempt;
    if (attempt == kStartAttempts) {
      _log->error("Relvo server could not start after {} attempts.", kStartAttempts);
      // A child that runs but never published would serve nobody: stop it.
      try {
        stop_child(child);
      } catch (const std::exception& e) {
        _log->error("Relvo server (pid {}) could not be stopped: {}", child, e.what());
      }
      forget_child();
      _isserverstarted = false;
      throw ServerNotStarted();
    }
  }
  _serverpid = child;
  _log->debug("Relvo Server has been started on host {} with pid {}", _hostname, *_serverpid);
  _log->debug("Relvo server has been invoked from pid {}", getpid());
  return {*_serverpid, port, _hostname};
}

void Conductor::stop_child(pid_t child) {
  if (_svr_reaped) return;
  if (kill(child, SIGTERM) != 0 && errno != ESRCH)
    throw std::system_error(errno, std::generic_category(), "kill");
  _svr_status = reap(child);
  _svr_reaped = true;
  remove_daemon_child(child);
}

void Conductor::forget_child() { _svr_process.reset(); }

pid_t Conductor::pid() const {
  if (!_serverpid) throw std::logic_error("the Relvo server has not been started: no server process id");
  return *_serverpid;
}

void Conductor::terminate_server() {
  pid_t server = pid();  // before the first start: an error, nothing logged
  log_it(*_log, "terminate_server", {}, [&] {
    _log->debug("Terminate server invoked on pid {}", server);
    auto detach_handlers = [] { Logger::get("oxbench.relvo").clear_handlers(); };
    try {
      if (_svr_process) stop_child(*_svr_process);
      _log->debug("Relvo server (pid {}) terminated.", server);
      _isserverstarted = false;
    } catch (const std::exception& e) {
      _log->error("Relvo server (pid {}) could not be terminated... caught error: {}", server, e.what());
      detach_handlers();
      throw;
    }
    detach_handlers();
  });
}

Conductor::~Conductor() {
  if (_svr_process && !_svr_reaped) {
    try {
      stop_child(*_svr_process);
    } catch (...) {
    }
  }
}

// ---- server process -------------------------------------------------------------

void Conductor::run_server() {
  bool orphaned = false;
  log_it(*_log, "run_server", {}, [&] {
    _log->info("Starting Relvo XML-RPC server-------------------");
    HttpEndpointOptions options;
    options.connection_limit = connection_limit_for_descriptors();
    options.serve_every_local_user = every_local_user_allowed();
    Logger* log = _log;
    HttpEndpoint::CallHandler handler = [this](const std::string& body) { return answer_call(*this, body); };
    if (_call_answer) handler = [this](const std::string& body) { return _call_answer(*this, body); };
    HttpEndpoint endpoint(_hostname, std::move(handler), options,
                          [log](const std::string& message) { log->warning("HTTP server: {}", message); });
    if (stop_wake_fd >= 0) endpoint.wake_on(stop_wake_fd);
    if (const std::optional<std::string> why = endpoint.peer_users_unknown()) {
      // Said once, where the person who started the server looks first, and in the report log.
      const std::string warning = "every loopback caller will be refused (403), the server's own user's too: " +
                                  *why + "; set RELVO_ALLOW_LOCAL_USERS=1 to serve every local user";
      _log->warning("{}", warning);
      const std::string line = "Relvo server: " + warning + "\n";
      (void)write_all(STDERR_FILENO, line);
    }
    _port(endpoint.port());
    _log->info("Relvo server (port {}) ready to receive requests------------", _port());

    OrphanCheck orphan(_controller_pid.value_or(getppid()), ORPHAN_CHECK_INTERVAL);
    endpoint.serve(
        [&] {
          // An orphan stops serving and exits below, once the endpoint is closed.
          if (orphan.due_and_orphaned()) orphaned = true;
          return orphan.until_next_check();
        },
        [&] { return stop_asked == 0 && !orphaned; });
    // The endpoint is destroyed here, before the caller flushes the logs:
    // what it still has to log goes with them.
  });
  if (orphaned) {
    // After the endpoint's end: the refusals it still counted are logged first.
    _log->debug("exiting orphan Relvo server process {}", getpid());
    Logger::flush_all();
    _exit(0);
  }
}

void Conductor::end_stopped_server() {
#if RELVO_ADDRESS_SANITIZER
  drop_reports();
  if (!memory_released()) {
    Logger::flush_all();
    _exit(LEAK_EXIT_STATUS);
  }
#endif
  Logger::flush_all();
  die_of_stop_signal();
}

void Conductor::drop_reports() {
  _clients.clear();
  _relvo.reset();
}

}  // namespace relvo
