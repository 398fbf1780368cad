/*
 * Keeps the nine result counters in two forms. ResultCounter holds them in a plain array, while
 * Summary keeps them as fields of its report element and rebuilds the array from those fields on
 * every read. Both look words up through word_index, add with saturation, and convert to the same
 * mapping through counts_mapping. Summary also exposes success_rate as a computed property and
 * takes counters and weight through validated arguments.
 */
#include "results/summary.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "utils/paramguard.hpp"

namespace relvo {

namespace {

std::size_t word_index(std::string_view word) {
  // A word's position in result_words is its array index in both classes.
  for (std::size_t i = 0; i < result_words.size(); ++i) {
    if (word == result_words[i]) return i;
  }
  throw std::out_of_range("no result counter named " + quote(word));
}

// Clients may set counters to any integer; counting on from the largest one
// stays there instead of overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  // Overflow can only happen in b's direction, so the result clamps there: INT64_MAX + 1 stays
  // INT64_MAX.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

Mapping counts_mapping(const std::array<std::int64_t, 9>& counts) {
  Mapping m;
  for (std::size_t i = 0; i < result_words.size(); ++i) m.set(result_words[i], counts[i]);
  m.set("success_rate", success_rate(counts));
  return m;
}

}  // namespace

bool is_result_word(std::string_view word) {
  for (const char* w : result_words) {
    if (word == w) return true;
  }
  return false;
}

double success_rate(const std::array<std::int64_t, 9>& counts) {
  // Summed as real numbers: counters set by clients may be as large as any integer.
  double total = 0;
  for (auto n : counts) total += static_cast<double>(n);
  // Counters may be negative, so a zero or negative total answers 0.0 instead of dividing.
  if (total <= 0) return 0.0;
  const double passing = static_cast<double>(counts[0]) + static_cast<double>(counts[1]);  // passed, passx
  // Example: passed 3, passx 1 and failed 4 give 100 * 4 / 8 = 50.0.
  return 100.0 * passing / total;
}

// ---------------------------------------------------------------- ResultCounter

std::int64_t ResultCounter::get(std::string_view word) const { return counts_[word_index(word)]; }
void ResultCounter::set(std::string_view word, std::int64_t n) { counts_[word_index(word)] = n; }
void ResultCounter::add(std::string_view word, std::int64_t n) {
  std::int64_t& count = counts_[word_index(word)];
  count = saturating_add(count, n);
}
Mapping ResultCounter::to_mapping() const { return counts_mapping(counts_); }

// ---------------------------------------------------------------- Summary

Summary::Summary() {
  set_tag("summary");
  for (const char* w : result_words) set_field(w, 0);
  set_field("weight", 1.0);
}

const std::vector<std::string>* Summary::class_children() const {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v(result_words.begin(), result_words.end());
    v.push_back("success_rate");
    v.push_back("weight");
    return v;
  }();
  return &names;
}

std::optional<Value> Summary::property(std::string_view name) const {
  // success_rate is not a stored field; it is computed from the current counters whenever it is
  // asked for.
  if (name == "success_rate") return Value(success_rate());
  return DocNode::property(name);
}

std::array<std::int64_t, 9> Summary::counts() const {
  std::array<std::int64_t, 9> c{};
  for (std::size_t i = 0; i < result_words.size(); ++i) c[i] = get(result_words[i]).as_int();
  return c;
}

std::int64_t Summary::get_count(std::string_view word) const {
  return counts()[word_index(word)];
}

void Summary::set_count(std::string_view word, std::int64_t n) {
  // The field is set under the word from result_words, not under the caller's string view.
  set_field(result_words[word_index(word)], n);
}

bool Summary::add(std::string_view word, std::int64_t n) {
  // Unlike get_count and set_count, an unknown word returns false instead of throwing.
  if (!is_result_word(word)) return false;
  set_count(word, saturating_add(get_count(word), n));
  return true;
}

double Summary::success_rate() const { return relvo::success_rate(counts()); }

Mapping Summary::to_mapping() const { return counts_mapping(counts()); }

void Summary::set_args(const Mapping& args) {
  static const ArgsDef table = [] {
    ArgsDef t;
    for (const char* w : result_words) t.push_back({w, 0, Kind::Int});
    t.push_back({"weight", 0, {Kind::Int, Kind::Real}});
    return t;
  }();
  ParamGuard::validate(table, args);
  // A weight scales the suite's results: NaN or an infinity would carry into
  // every report and answer that shows it.
  const Value* weight = args.find("weight");
  // An integer weight passes; only a real one is checked for NaN and infinities.
  if (weight && weight->is_real() && !std::isfinite(weight->as_real()))
    throw TypeMismatchError("a finite number", *weight, "weight");
  for (const char* w : result_words) {
    const Value* v = args.find(w);
    if (v && !v->is_none()) set_count(w, v->as_int());
  }
  if (weight && !weight->is_none()) set_weight(weight->as_real());
}

void Summary::generate_resultsonly_dom(pugi::xml_node parent) const {
  for (const char* w : result_words) generate_simple_elt_dom(parent, w);
}

}  // namespace relvo
