/*
 * Reads list fields, giving an empty list when absent or none, and reads result words as text or
 * empty text.
 */
#include "reports/tree_reading.hpp"

#include "testscript/result.hpp"

namespace relvo::reports {

const List& list_or_empty(const DocNode& e, std::string_view name) {
  // Static, so the reference returned for an absent field stays valid after the call.
  static const List empty;
  const Value* v = e.fields().find(name);
  if (!v || v->is_none()) return empty;
  return v->as_list();
}

Value result_value(const DocNode& e) {
  Value stored = element_of<Result>(e, "result")->value();
  return stored.is_text() ? stored : Value("");
}

}  // namespace relvo::reports
