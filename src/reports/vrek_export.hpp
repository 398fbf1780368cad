// The export of a run to the test-results tracking service: the records built
// from the element tree (vrek/records.hpp), the results file written from
// them (vrek/results_file.hpp) and, when asked, its upload (vrek/importer.hpp).
//
// Global record: test_suite (the suite's name), then one named value per
// global attribute of the suite's tracking-service settings (a later
// attribute replaces an earlier one of the same name, and may replace
// test_suite), then custom_attr_c = {"archive_file": the suite's archive file}.
//
// Result record of a testcase or subtest: descr, id, starttime, stoptime
// ("%Y-%m-%d %H:%M:%S"), logfile, name, pargs ("" when it holds no value),
// result (upper-cased), script and script_version (of its test script), the
// four versions, diag (the diagnostics of its sections joined by "\n": per
// section, those of its steps, each step's after its child steps', then the
// section's own), then the test's own tracking-service values, which replace
// values of the same name. The id of a testcase is its id name; of a subtest
// "<testcase id>.<subtest id>", with "(<variance>)" appended when its id has a
// variance: login.retry(slow).
//
// Summary record: zel_user, zel_version, cli_arguments, test_bed,
// suite_file_name, submitter, test_host, arch_file, start_time
// ("%b-%d-%y %H:%M:%S"), num_scripts (passed + passx + aborted + errored +
// skipped + failed + blocked), num_successes (passed + passx), num_failures
// (failed), num_aborted, num_never_ran (blocked), num_crashes (errored),
// num_pauses (0), num_reloads (0), num_skipped, end_time.
#pragma once

#include <string>
#include <vector>

#include "core/logging.hpp"
#include "core/value.hpp"
#include "reports/vrek/importer.hpp"
#include "reports/vrek/records.hpp"
#include "testsuite/testsuite.hpp"

namespace relvo::reports {

struct VrekResults {
  vrek::GlobalRecord global;
  std::vector<vrek::ResultRecord> results;
  vrek::SummaryRecord summary;

  // [global values, [result values...], summary values]: the records as
  // their named values.
  Value to_value() const;
};

// The result record of a testcase or a subtest; std::invalid_argument for
// any other element.
vrek::ResultRecord vrek_result_record(const DocNodePtr& test);

// The records of the whole run: the result records in the order of the test
// scripts and their testcases, each testcase's subtests before it.
VrekResults vrek_results(const TestSuite& suite, const std::string& test_host);

// What the export needs besides the tree.
struct VrekExport {
  std::string logsdir;
  std::string test_host;
  vrek::ImporterSettings importer;
  Logger* log = nullptr;  // the info line of an upload and the warning of a failed one
};

// Writes the results file "<filename>.results" (filename default "vrek"; a
// plain file name, else a validation error before anything is built) into the
// logs directory, then uploads it when `post` is true. Answers none without an
// upload, true when the upload succeeded, false when it failed (a warning
// with the cause is logged). clienthost and pid are dropped; dns (default:
// the suite's dnsname; none when that is empty too, and then the importer
// gets no database option), vrek_user (default: the suite's submitter),
// kavr_commands_file, folder, config_id and importer_options go to the
// importer, every other key as a further named value.
Value vrek_report(const TestSuite& suite, const VrekExport& setup, Mapping args);

// The prefix of the results file that vrek_report writes for these named
// values: their filename, "vrek" when not given.
Value vrek_results_prefix(const Mapping& args);

}  // namespace relvo::reports
