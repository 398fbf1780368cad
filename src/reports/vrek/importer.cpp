/*
 * Runs the importer with posix_spawn, one argument per option and never through a shell, and waits
 * a bounded time for it. The child reads /dev/null, writes output and errors to one pipe, inherits
 * no other descriptors and leads its own process group, so a time-out kills all it started. The
 * parent drains the pipe while polling for the child's end, and keeps only the last part of the
 * output for the failure message.
 */
#include "reports/vrek/importer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace relvo::vrek {

namespace {

using Clock = std::chrono::steady_clock;

// Output kept for the failure message: the last part of it.
constexpr std::size_t kOutputTail = 2048;

// A C string ends at its first NUL, so such a value would reach the importer cut short.
std::string argument(const std::string& text) {
  if (text.find('\0') != std::string::npos)
    throw ImporterError("the importer cannot be given a value holding a NUL character");
  return text;
}

std::vector<std::string> importer_arguments(const ImporterSettings& settings, const std::string& results_file,
                                            const Value& database, const Value& user,
                                            const Value& commands_file, const Value& folder,
                                            const Value& config_id, const Value& importer_options,
                                            const Mapping& named) {
  std::vector<std::string> args{settings.program, argument(results_file)};
  const std::pair<const char*, const Value*> options[] = {
      {"--database=", &database}, {"--user=", &user},           {"--commands-file=", &commands_file},
      {"--folder=", &folder},     {"--config-id=", &config_id}, {"--importer-options=", &importer_options}};
  // Options whose value is none are left out, not passed empty.
  for (const auto& [option, value] : options)
    if (!value->is_none()) args.push_back(option + argument(str(*value)));
  for (const auto& e : named) {
    // With '=' in the name, --extra=name=value could not be split at the name's end.
    if (e.key.find('=') != std::string::npos)
      throw ImporterError("the importer cannot be given the named value " + quote(e.key) +
                          " (a name holding '=')");
    args.push_back("--extra=" + argument(e.key) + "=" + argument(str(e.value)));
  }
  return args;
}

// Kills the importer's process group and reaps the importer.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Of 5000 bytes of output, the last 2048 (from byte 2952) are kept.
std::string tail(const std::string& output) {
  return output.size() > kOutputTail ? output.substr(output.size() - kOutputTail) : output;
}

std::string with_output(std::string cause, const std::string& output) {
  // Trailing whitespace is cut, and output that is only whitespace leaves the cause alone; cause
  // "exit 3" with output "boom\n" gives "exit 3: boom".
  std::size_t end = output.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return cause;
  return cause + ": " + output.substr(0, end + 1);
}

// Frees the spawn actions and attributes when its scope ends, on every path.
class SpawnSetup {
 public:
  SpawnSetup(int out_fd) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions_, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions_, out_fd, 2);
    // No descriptor above 2 reaches the child, even one opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    // Its own process group, so a time-out ends what it started too; the
    // signals the server ignores or blocks are restored for it.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

ImporterSettings ImporterSettings::from_environment() {
  ImporterSettings s;
  if (const char* program = std::getenv("RELVO_VREK_IMPORTER")) s.program = program;
  if (const char* timeout = std::getenv("RELVO_VREK_IMPORTER_TIMEOUT")) {
    char* end = nullptr;
    errno = 0;
    double seconds = std::strtod(timeout, &end);
    // The whole text must be a number with 0 < seconds < 86400: "2.5" gives 2500 ms, while "0",
    // "abc" or "90000" keep the default.
    if (errno == 0 && end != timeout && *end == '\0' && seconds > 0 && seconds < 86400)
      s.timeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  }
  return s;
}

void call_importer(const ImporterSettings& settings, const std::string& results_file, const Value& database,
                   const Value& user, const Value& commands_file, const Value& folder, const Value& config_id,
                   const Value& importer_options, const Mapping& named) {
  if (settings.program.empty())
    throw ImporterError("no importer program is set (RELVO_VREK_IMPORTER): uploads are off");
  const std::vector<std::string> args = importer_arguments(
      settings, results_file, database, user, commands_file, folder, config_id, importer_options, named);
  std::vector<char*> argv;
  // args outlives the spawn, so these pointers stay valid; the null entry ends argv.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    throw ImporterError(std::string("cannot create the importer's output pipe: ") + std::strerror(errno));
  pid_t pid = 0;
  int spawn_error = 0;
  {
    SpawnSetup setup(pipe_fds[1]);
    spawn_error =
        ::posix_spawn(&pid, settings.program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  }
  ::close(pipe_fds[1]);
  // Once the write end is closed here, the read end sees end of file when the importer and its
  // descendants close theirs; posix_spawn returns its error number rather than setting errno.
  if (spawn_error != 0) {
    ::close(pipe_fds[0]);
    throw ImporterError("cannot start the importer " + quote(settings.program) + ": " +
                        std::strerror(spawn_error));
  }

  // Read its output and wait for its end, until the time is up. Once it has
  // ended, only the output already waiting is read: a process it left
  // behind may hold the pipe open.
  const Clock::time_point deadline = Clock::now() + settings.timeout;
  int out_fd = pipe_fds[0];
  std::string output;
  int status = 0;
  bool ended = false;
  for (;;) {
    if (out_fd >= 0) {
      pollfd p{out_fd, POLLIN, 0};
      // While the importer runs, poll waits up to 50 ms for output; after its end, a zero wait
      // drains only what is already buffered.
      int ready = ::poll(&p, 1, ended ? 0 : 50);
      ssize_t n = 0;
      char buf[4096];
      if (ready > 0) n = ::read(out_fd, buf, sizeof buf);
      // The read end closes on end of file, on a read error other than EINTR, or when nothing is
      // waiting after the end; an interrupted poll just repeats the pass.
      if (n > 0) {
        output.append(buf, static_cast<std::size_t>(n));
        // Trimming waits until twice the kept size, so it happens about once per 2048 bytes rather
        // than on each read.
        if (output.size() > 2 * kOutputTail) output.erase(0, output.size() - kOutputTail);
      } else if ((ready > 0 && !(n < 0 && errno == EINTR)) || (ready == 0 && ended)) {
        ::close(out_fd);
        out_fd = -1;
      }
    } else if (!ended) {
      // Pipe closed but child still running: sleep so the loop does not spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) ended = true;
      if (done < 0 && errno == ECHILD) {
        if (out_fd >= 0) ::close(out_fd);
        throw ImporterError("the importer's end could not be awaited: " + std::string(std::strerror(ECHILD)));
      }
    }
    if (ended && out_fd < 0) break;
    // Past the deadline, an importer that has already ended is judged by its status; one still
    // running is killed with its group.
    if (Clock::now() >= deadline) {
      if (out_fd >= 0) ::close(out_fd);
      out_fd = -1;
      if (ended) break;
      kill_and_reap(pid);
      const auto secs = std::chrono::duration<double>(settings.timeout).count();
      throw ImporterError(with_output(
          "the importer did not finish within " + format_real(secs) + " s and was stopped", tail(output)));
    }
  }
  output = tail(output);
  // Only a normal exit with status 0 succeeds.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  if (WIFEXITED(status))
    throw ImporterError(
        with_output("the importer exited with status " + std::to_string(WEXITSTATUS(status)), output));
  throw ImporterError(
      with_output("the importer was ended by signal " + std::to_string(WTERMSIG(status)), output));
}

}  // namespace relvo::vrek
