// What the demo programs share: their own command-line option, starting the
// next program of the chain and waiting for it, and the frame that turns a
// failing step into a message and a non-zero exit status.
//
// Exit status of every demo program: 0 when every step ran, 1 when a step
// failed (its failure on standard error), 2 for a command line it cannot run
// with (one line saying why, then the usage). --help prints the usage on
// standard output and ends the program with status 0, before any step.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "client/lxclient.hpp"

namespace relvo::demo {

// The log-file path of every context the demo programs open with a path.
inline constexpr const char* kLogfilePath = "/tmp/logfile.log";

// A program's own option: one text value.
struct OwnOption {
  std::string short_form;  // "-t", or a longer one such as "-sid"
  std::string long_form;   // "--tcid"
  std::string help;
};

// The program's id: the value of its own option when given and not empty,
// else "". Every argument the option does not name is ignored. --help
// prints the usage and ends the program with status 0; a malformed use of
// the option (no value after it) throws LXClientUsageError.
std::string own_id(int argc, const char* const* argv, const std::string& description,
                   const OwnOption& option);

// For a program without an option of its own: --help (or -h) prints the
// usage and ends the program with status 0. Every other argument is left to
// connected_client.
void answer_help(int argc, const char* const* argv, const std::string& description);

// The program's client, built from its command line (LXClient::create_from_cli)
// and registered under the program that started it (LXClient::connect).
LXClient connected_client(int argc, const char* const* argv);

// Starts a program directly from `argv` (argv[0] is its path), without a
// shell: every argument, "&" included, reaches it unchanged. It shares our
// standard streams and nothing else of our open files. Throws
// std::system_error when it cannot be started.
pid_t start_program(const std::vector<std::string>& argv);

// Waits for each program to end, in this order; their exit statuses are not
// looked at. Throws std::system_error when a wait fails.
void wait_programs(const std::vector<pid_t>& pids);

// The command line with which a demo program starts the demo program `name`:
// its path in the demo-program directory, then `own_args` (the child's own
// option and its id, when it has one), then the server's port and host as
// `client` holds them, then "&". The runner is the program itself.
std::vector<std::string> child_command_line(const LXClient& client, const std::string& name,
                                            const std::vector<std::string>& own_args);

// Writes "<program>: <reason>", then `usage`, to standard error; returns 2.
int usage_error(const char* program, const char* usage, const std::string& reason);

// Runs the steps of a demo program. A step that fails ends the program: its
// failure is written to standard error, prefixed with the program's name,
// and the status is 1; a command line that it cannot run with
// (LXClientUsageError) ends it through usage_error. Returns 0 when every
// step ran.
int run_steps(const char* program, const char* usage, const std::function<void()>& steps);

}  // namespace relvo::demo
