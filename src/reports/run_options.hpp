// The run options and limits of a job, kept in the init info of the report's
// test suite: the switches that turn one boolean option on or off, and the
// two limits of set_max. The report only records them (the details report
// shows them); the server itself acts on count_common_result_summary alone.
#pragma once

#include <array>
#include <string_view>

#include "core/value.hpp"
#include "testsuite/testsuite.hpp"

namespace relvo::reports {

// One switch: the request of that name stores `value` in `field` of the
// container reached from the suite's init info through `path`.
struct RunOptionSwitch {
  std::string_view request;
  std::array<std::string_view, 3> path;  // container names below the init info; "" ends the path
  std::string_view field;
  bool value;
};

// The fifteen switches: enable_/disable_ of rerun, uniquetid, sort,
// outofrange, uniquesuites, alignment and traceback, and
// disable_count_common_result_summary.
const std::array<RunOptionSwitch, 15>& run_option_switches();

// Stores the switch's value directly in its field (the container's own
// setter is not used). Every container on the path is there from the
// suite's construction on.
void apply_switch(TestSuite& suite, const RunOptionSwitch& option);

// Checks `errors` and `jobs` (optional integers, none passes) first, so a
// bad value changes neither; then stores each one given in the suite's limits
// (params.max) directly.
void set_max(TestSuite& suite, const Mapping& args);

}  // namespace relvo::reports
