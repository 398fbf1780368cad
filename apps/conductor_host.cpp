// Test-support program: builds a Conductor, starts its server, prints
// "PORT <n> PID <pid>" and keeps the server running until its standard input
// closes or it receives SIGTERM (or SIGINT); then it stops the server. A
// server process that ends without being asked is reported at once.
//
//   conductor_host --logsdir DIR --logfile NAME [--host H] [--mode lenient] [--verbose]
//
// Exit status: 0 after a stop that ended the server as asked, 1 when the
// server does not start (its cause on standard error as soon as the server
// process has ended), when its process ends without being asked (killed,
// crashed) or when the stop ended it otherwise than by the SIGTERM sent (a
// leak found at the stop, a kill just before it), 2 for a usage error (one
// line saying why, then the usage), a setting it does not take
// (RELVO_ALLOW_LOCAL_USERS; one line naming it) or a logs directory it cannot
// make (one line naming it and the system's reason).
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "command_line.hpp"
#include "conductor/conductor.hpp"
#include "core/standard_descriptors.hpp"
#include "exceptions/fault_catalog.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: conductor_host --logsdir DIR --logfile NAME [--host HOST] [--mode strict|lenient] [--verbose]\n"
    "Run conductor_host --help for more.";

constexpr const char* kContract = R"(
Starts a report server as a child process and, once it serves, prints one line
on standard output:
    PORT <port> PID <server pid>
Without --verbose nothing comes before it. With --verbose a banner of three
lines comes first: a line of 80 '*', then "Starting Conductor...", then a line
of 80 '*'; and after the PORT line the server prints its client tree each time
a new client registers or a context opens or closes.

The server answers XML-RPC calls at http://HOST:<port>/RPC2 and logs to the
report log DIR/NAME (DIR is made when missing). conductor_host then waits: when
its standard input closes (end of file), or on SIGTERM or SIGINT, it stops the
server and exits 0. Keep standard input open while the server is needed: with
</dev/null it stops right after printing the line. When the stop ends the
server otherwise than by the SIGTERM it sends (in a build with
AddressSanitizer the server exits with status 23 when it finds leaked memory
at its stop; a server killed just before the stop ends by that signal),
standard error names its exit status or signal and the report log's path,
and the exit status is 1.

When the server cannot start, the cause (from the report log) and the report
log's path are printed on standard error as soon as the server process has
ended, and the exit status is 1. So it is, at once, when the server process
ends without being asked (killed, crashed): standard error names its exit
status or signal and the report log's path. A usage error exits with status
2, and so does a value of RELVO_ALLOW_LOCAL_USERS other than 1, true, yes
(serve every local user) or "", 0, false, no (serve only this user and root):
no server is started, and one line on standard error names the variable and
its value. So does a logs directory that cannot be made (under a regular file,
in a read-only place, where a regular file or a FIFO already is): no server is
started, and one line on standard error names the directory and the system's
reason.)";

// The server process has ended before it published its port.
struct ServerEnded {
  std::string how;  // "exit status 1", "signal 9"
};

// Whether the server child has ended, looked at without reaping it, so that
// the Conductor still reaps its own child.
std::optional<ServerEnded> ended(const relvo::Conductor& conductor) {
  const std::optional<pid_t> child = conductor.server_process();
  if (!child) return std::nullopt;
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(*child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
    return std::nullopt;
  if (info.si_code == CLD_EXITED) return ServerEnded{"exit status " + std::to_string(info.si_status)};
  return ServerEnded{"signal " + std::to_string(info.si_status)};
}

// "exit status 1", "signal 9": how a process ended, from its wait status.
std::string how_ended(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Whether a stop ended the server as asked: by the SIGTERM it was sent, or
// by an exit with status 0.
bool stopped_as_asked(int status) {
  return (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The cause that the server wrote into the report log, from its last error
// line; "" when there is none.
std::string logged_cause(const std::string& report_log) {
  static const std::string marker = " - ERROR - ";
  std::ifstream in(report_log);
  std::string line, cause;
  while (std::getline(in, line)) {
    const std::size_t at = line.find(marker);
    if (at != std::string::npos) cause = line.substr(at + marker.size());
  }
  return cause;
}

// The start hooks: the wait of start_server keeps its reads and pauses, but a
// pause ends as soon as the port is published or the server has ended, and
// the read after an end reports it.
relvo::Conductor::StartHooks watching_hooks(const relvo::Conductor& conductor) {
  relvo::Conductor::StartHooks hooks;
  hooks.read_port = [&conductor] {
    if (std::optional<ServerEnded> end = ended(conductor)) throw *end;
    return conductor.port();
  };
  hooks.pause = [&conductor] {
    using namespace std::chrono;
    const auto until = steady_clock::now() + seconds(1);
    while (steady_clock::now() < until && conductor.port() == 0 && !ended(conductor))
      std::this_thread::sleep_for(milliseconds(10));
  };
  return hooks;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard descriptor is given /dev/null before anything is
  // opened: the report log must never become standard output.
  relvo::open_standard_descriptors();
  CLI::App app{"Runs a Relvo report server for tests.", "conductor_host"};
  app.footer(kContract);
  std::string logsdir, logfile, host = "127.0.0.1", mode = "strict";
  bool verbose = false;
  app.add_option("--logsdir", logsdir, "logs directory (made when missing)")
      ->required()
      ->type_name("DIR")
      ->check(kNotEmpty);
  app.add_option("--logfile", logfile, "name of the report log inside DIR")
      ->required()
      ->type_name("NAME")
      ->check(kNotEmpty);
  app.add_option("--host", host, "host the server binds to (default 127.0.0.1)")->type_name("HOST");
  app.add_option("--mode", mode, "request checking: strict (default) or lenient")
      ->type_name("MODE")
      ->check(CLI::IsMember({"strict", "lenient"}));
  app.add_flag("--verbose", verbose, "banner and client-tree dumps on standard output");
  if (std::optional<int> status = parse_command_line(app, argc, argv, kUsage)) return *status;

  // The stop signals, and SIGCHLD for the end of the server child, arrive
  // through a descriptor; blocked from before the fork, none is missed. The
  // server child resets its signal mask, so it still ends on SIGTERM.
  sigset_t watched_signals;
  sigemptyset(&watched_signals);
  sigaddset(&watched_signals, SIGTERM);
  sigaddset(&watched_signals, SIGINT);
  sigaddset(&watched_signals, SIGCHLD);
  sigprocmask(SIG_BLOCK, &watched_signals, nullptr);
  // The report log is shared with the server: a write of ours beyond the
  // file-size limit fails and is counted instead of ending this process.
  signal(SIGXFSZ, SIG_IGN);

  std::string report_log;
  try {
    {
      // The Conductor makes a missing logs directory but takes whatever is
      // there already: a regular file or a FIFO in its place, or a symbolic
      // link to one or to nothing, is a directory that cannot be made, said
      // here rather than at the report log's opening.
      std::error_code unseen;  // a path that cannot be looked at is left to the Conductor
      const std::filesystem::file_status there = std::filesystem::status(logsdir, unseen);
      if (std::filesystem::exists(there) && !std::filesystem::is_directory(there))
        throw std::filesystem::filesystem_error("logs directory", logsdir,
                                                std::make_error_code(std::errc::not_a_directory));
      // A link that leads nowhere (dangling, or in a loop) is there all the
      // same: the reason is what following it met.
      std::error_code unlooked;
      if (unseen && std::filesystem::is_symlink(std::filesystem::symlink_status(logsdir, unlooked)))
        throw std::filesystem::filesystem_error("logs directory", logsdir, unseen);
    }
    relvo::Conductor conductor(logsdir, logfile, verbose, host);
    report_log = (std::filesystem::path(logsdir) / logfile).string();
    conductor.set_mode(relvo::Mapping{{"mode", mode}});
    conductor.set_start_hooks(watching_hooks(conductor));
    relvo::Conductor::ServerTriple server = conductor.start_server();
    std::printf("PORT %d PID %d\n", static_cast<int>(server.port), static_cast<int>(server.pid));
    std::fflush(stdout);

    int sfd = signalfd(-1, &watched_signals, SFD_CLOEXEC);
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sfd, POLLIN, 0}};
    std::optional<ServerEnded> unasked;  // the server's end that no stop of ours caused
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) {
        signalfd_siginfo info{};
        if (read(sfd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        if (info.ssi_signo != SIGCHLD) break;  // SIGTERM or SIGINT: stop
        // SIGCHLD also comes when the child stops or goes on: only its end counts.
        if ((unasked = ended(conductor))) break;
        continue;
      }
      if (fds[0].revents) {
        char buf[256];
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0 && !(n < 0 && errno == EINTR)) break;  // closed (or broken): stop
      }
    }
    if (sfd >= 0) close(sfd);
    if (unasked) {
      // The Conductor reaps its child on destruction.
      std::fprintf(stderr, "conductor_host: the server ended without being asked (its process ended, %s)\n"
                   "  report log: %s\n", unasked->how.c_str(), report_log.c_str());
      return 1;
    }
    // The stop reaps the server, also one that had already ended (killed
    // just before the input closed): how it ended tells.
    conductor.terminate_server();
    if (const std::optional<int> status = conductor.server_exit_status(); status && !stopped_as_asked(*status)) {
      std::fprintf(stderr, "conductor_host: the server did not stop as asked (its process ended, %s)\n"
                   "  report log: %s\n", how_ended(*status).c_str(), report_log.c_str());
      return 1;
    }
  } catch (const ServerEnded& end) {
    const std::string cause = logged_cause(report_log);
    std::fprintf(stderr, "conductor_host: the server did not start (its process ended, %s): %s\n  report log: %s\n",
                 end.how.c_str(), cause.empty() ? "no cause in the report log" : cause.c_str(), report_log.c_str());
    return 1;
  } catch (const relvo::SettingError& e) {
    std::fprintf(stderr, "conductor_host: %s\n", e.what());
    return 2;
  } catch (const relvo::RelvoError& e) {
    std::fprintf(stderr, "conductor_host: %s (fault %d)\n  report log: %s\n", e.what(), e.faultCode,
                 report_log.c_str());
    return 1;
  } catch (const std::filesystem::filesystem_error& e) {
    if (e.path1() != std::filesystem::path(logsdir)) {
      std::fprintf(stderr, "conductor_host: %s\n", e.what());
      return 1;
    }
    std::fprintf(stderr, "conductor_host: cannot make the logs directory '%s': %s\n", logsdir.c_str(),
                 e.code().message().c_str());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "conductor_host: %s\n", e.what());
    return 1;
  }
  return 0;
}
