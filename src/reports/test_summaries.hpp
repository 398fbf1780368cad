// What the element tree holds about the test scripts of a batch run, read
// back as plain values for the clients: test summaries and rerun records.
//
// Test summary of a common section, testcase or subtest, keys in this order:
//   uid, name, description, path, module, result,
//   sections: [{name, result, steps: [step entry...]}...]   sorted by start time
// Step entry: {index, name, result, steps: [step entry...]}.
//
// Both answers are one mapping: "order" lists the taskids of the test scripts
// in batch-run order (a taskid used twice is listed twice), and each distinct
// taskid is a further key, describing the last test script that used it:
//   summary_test:  taskid -> the test summaries of its common sections and
//                  testcases (commonSetup, commonVerify, commonModify,
//                  testcases, commonCleanup), each testcase followed by its
//                  subtests named "<testcase>.<subtest>"
//   rerun_info:    taskid -> {commonSetup: {name: "common_setup", result} or {},
//                  testcases: [{name, result}...], commonCleanup: {...} or {},
//                  testscript: the script's path or none}, results in upper case
//
// Pure functions of the tree: nothing is changed, nothing is logged.
#pragma once

#include <cstddef>
#include <stdexcept>

#include "core/value.hpp"
#include "toplevel/docnode.hpp"

namespace relvo {

class TestSuite;

// Steps nest as deep as clients open them. An answer holds them down to this
// many levels, so that no answer is too deep to build, send or release.
inline constexpr std::size_t kMaxSummaryStepDepth = 200;

// A tree that cannot be read back: steps nested deeper than the answers
// hold, or a taskid that would take the place of the key "order".
class SummaryReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The test summary of one element. Fails (FieldError, SummaryReadError,
// ValueKindError) when the element or one of its sections or steps lacks a
// field that is read without a fallback, or when start times do not compare.
Mapping summary_information(const DocNode& element);

// The answers of get_summary_test and get_rerun_info for the suite's batch run.
Mapping summary_test(const TestSuite& suite);
Mapping rerun_info(const TestSuite& suite);

}  // namespace relvo
