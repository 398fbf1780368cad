// A JUnit-format XML writer: test suites of test cases, each case with its
// elapsed seconds, standard output and error and at most a few failure,
// error or skipped entries; written through the report printer, so the
// document is UTF-8 and well-formed whatever the texts hold:
//   <?xml version="1.0" ?>
//   <testsuites tests="2" failures="1" errors="0" time="3.500000">
//     <testsuite name="001_x" tests="2" failures="1" errors="0" skipped="0" time="3.500000">
//       <testcase name="001_a" time="1.000000">
//         <failure type="failure" message="Test failed">output</failure>
//         <system-out>...</system-out>
//         <system-err>...</system-err>
//       </testcase>
//     </testsuite>
//   </testsuites>
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/value.hpp"

namespace relvo {

struct JUnitEntry {
  enum class Kind { Failure, Error, Skipped };
  Kind kind;
  std::string message;
  std::string output;
};

struct JUnitCase {
  std::string name;
  std::optional<std::string> classname;  // written only when given
  TimeSpan elapsed{0};                   // a negative span is written as 0
  std::string stdout_text;
  std::string stderr_text;
  std::vector<JUnitEntry> entries;

  void add_failure(std::string message, std::string output);
  void add_error(std::string message, std::string output);
  void add_skipped(std::string message, std::string output);
};

struct JUnitSuite {
  std::string name;
  std::vector<JUnitCase> cases;
};

// Elapsed seconds as JUnit writes them: "12.000250".
std::string junit_seconds(TimeSpan t);

// The whole document.
std::string junit_xml(const std::vector<JUnitSuite>& suites);

}  // namespace relvo
