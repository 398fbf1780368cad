// The tracking-service results file of a run, written into the logs directory
// as "<prefix>.results" and read by the importer that uploads it.
//
// Format (version 1): UTF-8 text, one line per item, meant to be read by
// people as well as by the importer.
//
//   # tracking-service results, format 1
//   [global]
//   test_suite = 'nightly'
//   custom_attr_c = {'archive_file': '/tmp/a.zip'}
//
//   [result 1]
//   descr = 'Login with retries'
//   id = 'login.retry(slow)'
//   ...
//   diag = 'first line\nsecond line'
//
//   [summary]
//   zel_user = 'jdoe'
//   num_scripts = 8
//   ...
//
// - The first line names the format. Lines beginning with "#" are comments.
// - A record begins with its header line: "[global]" once, then
//   "[result N]" for each result record (N counts from 1 in export order:
//   a testcase's subtests before the testcase), then "[summary]" once. An
//   empty line ends every record.
// - Each named value of a record is one line "name = value", in the order the
//   record holds them. A name made only of letters, digits, "_", "." and "-"
//   is written as it is; any other name is written quoted like a text.
// - A value is written in its printed form: texts between quotes with
//   backslash escapes ('a\nb', "it's"), so no value spans lines; integers
//   and real numbers as numbers (8, 2.5); True, False, None; lists and
//   mappings as [..] and {..} of such forms.
#pragma once

#include <string>
#include <vector>

#include "core/value.hpp"
#include "reports/vrek/records.hpp"

namespace relvo::vrek {

// "<logsdir>/<prefix>.results" from the string forms of both. The prefix must
// be a plain file name: a text (or value) whose string form holds no "/" and
// no NUL and is not "." or ".."; anything else is refused with
// TypeMismatchError naming `filename`.
std::string results_file_path(const std::string& logsdir, const Value& prefix);

// The text of the results file of the three records.
std::string results_file_text(const GlobalRecord& global, const std::vector<ResultRecord>& results,
                              const SummaryRecord& summary);

// Writes the results file "<prefix>.results" into `logsdir`: the whole text is
// written under a temporary name beside it and renamed over that name once
// complete, so a reader finds the old file or the new one, never a part. A
// symbolic link or other special file of that name is replaced, not written
// through; a directory of that name is refused. Raises on any failure.
void write_vrek_file(const std::string& logsdir, const Value& prefix, const GlobalRecord& global,
                     const std::vector<ResultRecord>& results, const SummaryRecord& summary);

}  // namespace relvo::vrek
