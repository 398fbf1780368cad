// Result summaries: one counter per result word, and the weight of a suite.
//
// ResultCounter is the plain counter set that stands for a context without a
// summary of its own; Summary is the report element that the test suite, each
// test script and each test group hold. Both convert to the same mapping:
// the nine counters in the order of `result_words`, then "success_rate".
//
// XML form of a summary (fresh):
//   <summary>
//     <passed>0</passed> <passx>0</passx> <failed>0</failed>
//     <errored>0</errored> <aborted>0</aborted> <blocked>0</blocked>
//     <skipped>0</skipped> <unknown>0</unknown> <never_ran>0</never_ran>
//     <success_rate>0.0</success_rate>
//     <weight>1.0</weight>
//   </summary>
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "toplevel/docnode.hpp"

namespace relvo {

// The nine counted result words, in the order summaries list them.
inline constexpr std::array<const char*, 9> result_words = {
    "passed", "passx", "failed", "errored", "aborted", "blocked", "skipped", "unknown", "never_ran"};

// True for one of the nine words (exact text).
bool is_result_word(std::string_view word);

// The share of passed and passx results among all counted results, in
// percent; 0.0 while nothing was counted.
double success_rate(const std::array<std::int64_t, 9>& counts);

class ResultCounter {
 public:
  ResultCounter() { counts_.fill(0); }

  // The counter of a result word; throws std::out_of_range for another word.
  std::int64_t get(std::string_view word) const;
  void set(std::string_view word, std::int64_t n);
  void add(std::string_view word, std::int64_t n = 1);
  double success_rate() const { return relvo::success_rate(counts_); }
  // The nine counters by name, then "success_rate".
  Mapping to_mapping() const;

 private:
  std::array<std::int64_t, 9> counts_;
};

class Summary : public DocNode {
 public:
  Summary();

  // Sets the counters named (integers; true and false count as 1 and 0) and
  // `weight` (a finite number); every other name is ignored, a value given as
  // none changes nothing. The values are checked before anything is set.
  void set_args(const Mapping& args) override;

  // The counter of a result word; throws std::out_of_range for another word.
  std::int64_t get_count(std::string_view word) const;
  void set_count(std::string_view word, std::int64_t n);
  // Adds to the counter of `word` when it is one of the nine words; returns
  // whether it was.
  bool add(std::string_view word, std::int64_t n = 1);

  double weight() const { return get("weight").as_real(); }
  void set_weight(double w) { set_field("weight", w); }
  double success_rate() const;

  // The nine counters by name, then "success_rate".
  Mapping to_mapping() const;

  // Appends the nine counters under `parent`, one element each
  // (<passed>3</passed>...), as the job summary report lists them.
  void generate_resultsonly_dom(pugi::xml_node parent) const;

  std::optional<Value> property(std::string_view name) const override;
  const std::vector<std::string>* class_children() const override;
  std::string module_path() const override { return "oxbench.relvo.results.summary"; }

 private:
  std::array<std::int64_t, 9> counts() const;
};

using SummaryPtr = std::shared_ptr<Summary>;

}  // namespace relvo
