// How the programs that parse their own options end on --help or a bad
// command line: the help goes to standard output with status 0; a usage
// error writes one line saying why, then the usage, to standard error, with
// status 2.
#pragma once

#include <CLI/CLI.hpp>
#include <iostream>
#include <optional>
#include <string>

#include "client/demo.hpp"

// Refuses an empty value of an option that names a directory or a file: ""
// names none, and is a usage error like any other.
inline const CLI::Validator kNotEmpty(
    [](std::string& value) { return value.empty() ? std::string("must not be empty") : std::string(); }, "");

// Parses the command line into `app`. Returns the status with which the
// program is to end now, or nothing when it goes on.
inline std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv, const char* usage) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    return relvo::demo::usage_error(app.get_name().c_str(), usage, e.what());
  }
  return std::nullopt;
}
