// The records of a run for the test-results tracking service: one global
// record, one result record per testcase and subtest, one summary record.
// Each record is built from named values and keeps them in the order given;
// the results file (results_file.hpp) writes them in that order.
#pragma once

#include <string_view>
#include <utility>

#include "core/value.hpp"

namespace relvo::vrek {

class Record {
 public:
  // The named values, in the order given.
  const Mapping& values() const { return values_; }
  Value get(std::string_view name) const { return values_.get(name); }

 protected:
  explicit Record(Mapping values) : values_(std::move(values)) {}

 private:
  Mapping values_;
};

// The run as a whole: test_suite, the suite's global attributes, custom_attr_c.
class GlobalRecord : public Record {
 public:
  explicit GlobalRecord(Mapping values) : Record(std::move(values)) {}
};

// One testcase or subtest: descr, id, starttime, stoptime, logfile, name,
// pargs, result, script, script_version, the four versions, diag, and the
// test's own extra values.
class ResultRecord : public Record {
 public:
  explicit ResultRecord(Mapping values) : Record(std::move(values)) {}
};

// The counts and identity of the run: zel_user ... end_time.
class SummaryRecord : public Record {
 public:
  explicit SummaryRecord(Mapping values) : Record(std::move(values)) {}
};

}  // namespace relvo::vrek
