// The two digests of a job that the launcher asks for: nested mappings and
// lists built afresh from the element tree at each call, in the key order in
// which they travel.
//
// Entries: per test script, its common setup sections, then its testcases,
// then its common cleanup sections, each list in its own order (common verify
// and modify sections never appear). A testcase's sections are its `sections`
// list, a common section's its clauses.
//
// Diagnostics digest (once the batch run is stopped):
//   {"suite": {"name", "params", "testbed", "release", "image"},
//    "batchrun": [{"name", "path", "version", "pargs", "logfile",
//                  "testcases": [{"name", "tag", "description", "result",
//                                 "starttime", "stoptime",
//                                 "sections": [{"name", "result", "diags",
//                                               "comments", "errors",
//                                               "steps", "pauses"}...],
//                                 "swversion", "hwversion", "fwversion",
//                                 "tstversion", "id"    (testcases only)
//                                }...]}...]}
//   A step: {"name", "result", "starttime", "stoptime", "diags", "steps"}.
//   A pause: {"condition", "pausefile"}. An error entry of the run info:
//   {"cause", "directory", "logfile", "begin", "size"} (its log slice).
//
// Script digest (while the batch run is open):
//   {"batchrun": [{"name",
//                  "testcases": [{"name", "result",
//                                 "sections": [{"name", "result", "steps",
//                                               ["logfile", "begin", "size"]}...],
//                                 ["logfile", "begin", "size"]}...]}...]}
//   A step: {"name", "result", "steps"}. "logfile" is the file name of the
//   element's log file (a testcase's is its init info's), "begin" and "size"
//   its slice as stored; the three keys are absent without a log file.
//
// Results come back upper-cased ("" while unset), times as
// "2026-12-14 12:00:05" (".250000" appended when there is a fraction).
// "steps" of a section is a list (possibly empty); "steps" of a step is a list
// when the step has child steps and an empty mapping when it has none.
//
// A test script whose stored name is empty is named after the first entry
// whose path gives a name: the path's file name without its extension (the
// diagnostics digest also takes that path as the script's "path").
#pragma once

#include <string>
#include <string_view>

#include "core/value.hpp"
#include "testsuite/batchrun.hpp"
#include "testsuite/testsuite.hpp"

namespace relvo::reports {

// Steps nested deeper than this end a digest with an error.
inline constexpr int kMaxDigestStepDepth = 2000;

// The file name of a path without its extension: "dir/a.b.c" gives "a.b",
// ".bashrc" stays ".bashrc" (the dots a name begins with are no extension),
// "" gives "".
std::string file_stem(std::string_view path);

// A text with the white space at both ends removed (the Unicode white space
// characters, not only ASCII ones).
std::string strip_white_space(std::string_view text);

// The diagnostics digest of the suite; none when it holds no batch run.
Value diagnostics_digest(const TestSuite& suite);

// The script digest of a batch run.
Value script_digest(const BatchRun& batchrun);

}  // namespace relvo::reports
