// Test-support program: builds a Conductor, starts its server, prints
// "PORT <n> PID <pid>" and keeps the server running until its standard input
// closes or it receives SIGTERM (or SIGINT); then it stops the server.
//
//   conductor_host --logsdir DIR --logfile NAME [--host H] [--mode lenient] [--verbose]
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <iostream>

#include "conductor/conductor.hpp"
#include "exceptions/fault_catalog.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Runs a Relvo report server for tests"};
  std::string logsdir, logfile, host = "127.0.0.1", mode = "strict";
  bool verbose = false;
  app.add_option("--logsdir", logsdir, "logs directory")->required();
  app.add_option("--logfile", logfile, "report log file name inside the logs directory")->required();
  app.add_option("--host", host, "host the server binds to");
  app.add_option("--mode", mode, "strict or lenient");
  app.add_flag("--verbose", verbose, "banner and client-tree dumps on standard output");
  CLI11_PARSE(app, argc, argv);

  // The stop signals arrive through a descriptor; the server child resets
  // its signal mask, so it still ends on SIGTERM.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  // The report log is shared with the server: a write of ours beyond the
  // file-size limit fails and is counted instead of ending this process.
  signal(SIGXFSZ, SIG_IGN);

  try {
    relvo::Conductor conductor(logsdir, logfile, verbose, host);
    conductor.set_mode(relvo::Mapping{{"mode", mode}});
    relvo::Conductor::ServerTriple server = conductor.start_server();
    std::printf("PORT %d PID %d\n", static_cast<int>(server.port), static_cast<int>(server.pid));
    std::fflush(stdout);

    int sfd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sfd, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) break;
      if (fds[0].revents) {
        char buf[256];
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0 && !(n < 0 && errno == EINTR)) break;  // closed (or broken): stop
      }
    }
    if (sfd >= 0) close(sfd);
    conductor.terminate_server();
  } catch (const relvo::RelvoError& e) {
    std::fprintf(stderr, "conductor_host: %s (fault %d)\n", e.what(), e.faultCode);
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "conductor_host: %s\n", e.what());
    return 1;
  }
  return 0;
}
