// Answers to the result queries of test scripts and the job launcher, read
// from the element tree at the moment of the call. None of them changes the
// tree.
#pragma once

#include <cstddef>
#include <string>

#include "core/logging.hpp"
#include "core/value.hpp"
#include "testscript/testscript.hpp"
#include "testsuite/testsuite.hpp"

namespace relvo::reports {

// The test script that encloses a context, the context itself included:
// climbs the parent links. TestscriptNotFound (101) when the climb passes the
// top of the tree (a suite-level context, or none at all).
TestScriptPtr find_parent_testscript(const DocNodePtr& ctx);

// The test suite that a context is, or is linked below; null when the chain
// of parents ends before one (no context, a clean section).
TestSuitePtr find_enclosing_testsuite(const DocNodePtr& ctx);

// The stored result of the testcase `tcid` of the test script enclosing
// `ctx` ("" while unset). TestcaseNotFound (102) naming the tcid when there
// is no enclosing test script or no such testcase in it.
Value testcase_result(const DocNodePtr& ctx, const Value& tcid);

// The same for a subtest of any testcase of the enclosing test script;
// SubTestNotFound (103) naming the subtcid.
Value subtest_result(const DocNodePtr& ctx, const Value& subtcid);

// The results of every testcase and subtest of every test script of the
// suite's batch run: {taskid: {"tc1.sub1": "passed", "tc1": "failed", ...}}.
// A testcase's subtests come before the testcase; common sections are not
// reported. Test scripts that share a task id share one entry, which holds the
// later script's results; a warning naming the task id goes to `log` then.
Value results_by_task(const TestSuite& suite, Logger& log);

// Whether the text file at `path` contains `msg` (a text; exact case, byte by
// byte, which for UTF-8 is character by character; an empty `msg` is in every
// file). The file is searched `block` bytes at a time, each block after the
// end of the one before, so memory does not grow with the file. A file that
// cannot be opened or read, or a `msg` that is no text, raises.
inline constexpr std::size_t kFileSearchBlock = 1024 * 1024;
bool file_contains(const std::string& path, const Value& msg, std::size_t block = kFileSearchBlock);

}  // namespace relvo::reports
