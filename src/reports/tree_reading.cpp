#include "reports/tree_reading.hpp"

#include "testscript/result.hpp"

namespace relvo::reports {

const List& list_or_empty(const DocNode& e, std::string_view name) {
  static const List empty;
  const Value* v = e.fields().find(name);
  if (!v || v->is_none()) return empty;
  return v->as_list();
}

Value result_value(const DocNode& e) { return element_of<Result>(e, "result")->value(); }

std::string upper_text(const Value& v) {
  std::string s = v.as_text();
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace relvo::reports
