/*
 * Gives the demo programs their shared command-line handling, process start and wait, and
 * exit-status framing. parse_own_option rewrites argv into the form CLI11 expects, mapping a
 * multi-letter short name onto the long one, and backs both own_id and answer_help.
 * connected_client builds an LXClient from the same argv and registers it. A chain step builds a
 * child's argv with child_command_line, spawns it without a shell through start_program, and reaps
 * it with wait_programs. run_steps wraps the steps, mapping LXClientUsageError to status 2 and any
 * other failure to 1.
 */
#include "client/demo.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "conductor/conductor.hpp"

extern char** environ;

namespace relvo::demo {

namespace {

// Parses the program's own option, when it has one, ignoring every other
// argument; --help prints the usage and ends the program with status 0.
std::string parse_own_option(int argc, const char* const* argv, const std::string& description,
                             const OwnOption* option) {
  // CLI11 takes no short name longer than one letter ("-sid"): such a name
  // is read as the long one.
  bool long_short = option && option->short_form.size() > 2;
  // Arguments are collected from argv[argc-1] down to argv[1], leaving out the program name. A
  // multi-letter short form is rewritten to the long one; for example, with "-sid" and "--sid",
  // "-sid=abc" becomes "--sid" + "=abc".
  std::vector<std::string> args;
  for (int i = argc - 1; i >= 1; --i) {  // CLI11 takes them last first
    std::string a = argv[i];
    if (long_short && a == option->short_form) a = option->long_form;
    if (long_short && a.rfind(option->short_form + "=", 0) == 0) {
      a = option->long_form + a.substr(option->short_form.size());
    }
    // "--tcid=" is split in two: the empty value is pushed first and the name after it. Because
    // the vector is read from the back, CLI11 then sees the name followed by "" instead of taking
    // the next argument.
    if (option && a == option->long_form + "=") {  // an empty value, which CLI11 would take from the next argument
      args.emplace_back("");
      a = option->long_form;
    }
    args.push_back(std::move(a));
  }
  CLI::App app{long_short ? description + " (" + option->short_form + " stands for " + option->long_form + ")"
                          : description,
               argc > 0 ? std::filesystem::path(argv[0]).filename().string() : ""};
  app.footer("The report server is named by --port N (required) and --servername HOST (default 127.0.0.1).");
  // Extras are allowed so that --port, --servername and any other argument pass without error;
  // connected_client reads the server options.
  app.allow_extras();
  std::string id;
  if (option) {
    // A one-letter short form registers both names, as in "-t,--tcid". A multi-letter one
    // registers only the long name, since its uses were already rewritten.
    std::string names = long_short ? option->long_form : option->short_form + "," + option->long_form;
    app.add_option(names, id, option->help);
  }
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    std::exit(0);
  } catch (const CLI::ParseError& e) {
    throw LXClientUsageError(e.what());
  }
  // The id stays "" when the option is absent or when `option` is null.
  return id;
}

}  // namespace

std::string own_id(int argc, const char* const* argv, const std::string& description,
                   const OwnOption& option) {
  return parse_own_option(argc, argv, description, &option);
}

void answer_help(int argc, const char* const* argv, const std::string& description) {
  parse_own_option(argc, argv, description, nullptr);
}

LXClient connected_client(int argc, const char* const* argv) {
  LXClient client = LXClient::create_from_cli(argc, argv);
  client.connect();
  return client;
}

pid_t start_program(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("start_program: no program");
  std::vector<char*> args;
  // The char pointers point into `argv`'s strings, which outlive the posix_spawn call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Closes every descriptor from 3 upward in the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // only the standard streams
  // Flushes every stdio output stream, so our pending output comes before the child's output on
  // the shared streams.
  std::fflush(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so args[0] must be a path. It returns an error number
  // instead of setting errno, which is why `rc` goes into the system_error.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
  return pid;
}

void wait_programs(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) {
    int status = 0;
    // A wait interrupted by a signal (EINTR) is retried; any other error throws. The status is
    // read but never examined.
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot wait for process " + std::to_string(pid));
      }
    }
  }
}

std::vector<std::string> child_command_line(const LXClient& client, const std::string& name,
                                            const std::vector<std::string>& own_args) {
  std::vector<std::string> argv{Conductor::_serverlocation() + name};
  argv.insert(argv.end(), own_args.begin(), own_args.end());
  argv.insert(argv.end(),
              {"--port", std::to_string(client._serverport), "--servername", client._servername, "&"});
  return argv;
}

int usage_error(const char* program, const char* usage, const std::string& reason) {
  std::fprintf(stderr, "%s: %s\n%s\n", program, reason.c_str(), usage);
  return 2;
}

int run_steps(const char* program, const char* usage, const std::function<void()>& steps) {
  try {
    steps();
    return 0;
  } catch (const LXClientUsageError& e) {
    return usage_error(program, usage, e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: unknown failure\n", program);
  }
  return 1;
}

}  // namespace relvo::demo
