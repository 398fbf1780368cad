/*
 * Holds the fixed table of run-option switches and applies them. Each switch names up to three
 * containers below the suite's init info and a field that it sets to a fixed boolean. set_max
 * validates both limits before storing any of them.
 */
#include "reports/run_options.hpp"

#include "reports/tree_reading.hpp"
#include "utils/paramguard.hpp"

namespace relvo::reports {

const std::array<RunOptionSwitch, 15>& run_option_switches() {
  // Each path has exactly three names, so shorter paths are padded with "", which ends the walk in
  // apply_switch.
  static constexpr std::array<std::string_view, 3> params{"params", "", ""};
  static constexpr std::array<std::string_view, 3> report{"params", "report", ""};
  static constexpr std::array<std::string_view, 3> qmon{"params", "report", "qmon"};
  // Built once on first use. count_common_result_summary has only a disable entry, which gives
  // fifteen switches rather than sixteen.
  static const std::array<RunOptionSwitch, 15> switches{{
      {"enable_rerun", params, "rerun", true},
      {"disable_rerun", params, "rerun", false},
      {"enable_uniquetid", params, "uniquetid", true},
      {"disable_uniquetid", params, "uniquetid", false},
      {"enable_sort", report, "sort", true},
      {"disable_sort", report, "sort", false},
      {"enable_outofrange", report, "outofrange", true},
      {"disable_outofrange", report, "outofrange", false},
      {"enable_uniquesuites", report, "uniquesuites", true},
      {"disable_uniquesuites", report, "uniquesuites", false},
      {"enable_alignment", qmon, "alignment", true},
      {"disable_alignment", qmon, "alignment", false},
      {"enable_traceback", qmon, "traceback", true},
      {"disable_traceback", qmon, "traceback", false},
      {"disable_count_common_result_summary", report, "count_common_result_summary", false},
  }};
  return switches;
}

void apply_switch(TestSuite& suite, const RunOptionSwitch& option) {
  DocNodePtr container = element_of(suite, "initinfo");
  for (std::string_view name : option.path) {
    // A "qmon" switch walks initinfo, then params, then report, then qmon. A "params" switch stops
    // after params.
    if (name.empty()) break;
    container = element_of(*container, name);
  }
  container->set_field(option.field, option.value);
}

void set_max(TestSuite& suite, const Mapping& args) {
  // Validation covers both keys before either is stored.
  ParamGuard::validate({{"errors", 0, Kind::Int}, {"jobs", 0, Kind::Int}}, args);
  auto limits = element_of(*element_of(*element_of(suite, "initinfo"), "params"), "max");
  for (const char* key : {"errors", "jobs"})
    if (const Value* v = args.find(key)) limits->set_field(key, *v);
}

}  // namespace relvo::reports
