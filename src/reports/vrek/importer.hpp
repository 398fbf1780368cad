// The upload of a results file to the tracking service: runs the importer
// program that the server's settings name, never a shell, bounded in time.
//
// The importer is off unless a program is named: the environment variable
// RELVO_VREK_IMPORTER holds its path (taken as it is, no search of PATH);
// RELVO_VREK_IMPORTER_TIMEOUT the seconds an upload may take (default 120).
//
// Argument vector of the importer (values in their string forms; an option
// whose value is none is left out):
//   <program> <results file>
//     --database=<db> --user=<user> --commands-file=<file> --folder=<folder>
//     --config-id=<id> --importer-options=<options>
//     --extra=<name>=<value>        one per further named value, in order
// Its standard input is /dev/null; what it writes to its standard output and
// error is kept (the last part) for the failure message. A zero exit status
// is success.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

#include "core/value.hpp"

namespace relvo::vrek {

struct ImporterSettings {
  static constexpr std::chrono::seconds default_timeout{120};

  std::string program;  // empty: uploads are off
  std::chrono::milliseconds timeout = default_timeout;

  // From RELVO_VREK_IMPORTER and RELVO_VREK_IMPORTER_TIMEOUT (a positive
  // number of seconds; anything else keeps the default).
  static ImporterSettings from_environment();
};

// An upload that did not succeed; what() gives the cause.
class ImporterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs the importer on the results file and waits for it, at most
// settings.timeout (then it is killed, with the processes it started in its
// process group). Returns when it succeeded; raises ImporterError with the
// cause otherwise: uploads off, a value that cannot be passed as an argument
// (a NUL character, a further name holding "="), a program that cannot be
// started, a non-zero exit status, a signal, or the time running out.
void call_importer(const ImporterSettings& settings, const std::string& results_file, const Value& database,
                   const Value& user, const Value& commands_file, const Value& folder, const Value& config_id,
                   const Value& importer_options, const Mapping& named);

}  // namespace relvo::vrek
