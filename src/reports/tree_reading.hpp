// Reading the element tree for the digests, queries and the tracking-service
// export. These writers read what the tree holds at the moment of the call: a
// field that an element lacks, or that holds a value of another kind than the
// writer needs, ends the writer with an error naming it; nothing is changed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/value.hpp"
#include "toplevel/docnode.hpp"

namespace relvo::reports {

// The element held by the field (or property) `name` of `e`, cast to T;
// FieldError when `e` has no such field or it holds no element of class T.
template <class T = DocNode>
std::shared_ptr<T> element_of(const DocNode& e, std::string_view name) {
  Value v = e.read(name);
  if (auto typed = v.element_as<T>()) return typed;
  throw FieldError(e.get_type_as_str() + "." + std::string(name) + " holds " + repr(v) +
                   ", not an element of the kind read");
}

// The element a list item holds, cast to T; FieldError naming the list otherwise.
template <class T = DocNode>
std::shared_ptr<T> item_as(const Value& item, std::string_view list) {
  if (auto typed = item.element_as<T>()) return typed;
  throw FieldError("an item of " + std::string(list) + " holds " + repr(item) +
                   ", not an element of the kind read");
}

// The list held by the field `name`, or an empty list when the field is
// missing or holds none.
const List& list_or_empty(const DocNode& e, std::string_view name);

// The result word of `e` as every reader of the tree takes it: the text held
// by the `value` of its result element, or the empty text (no result) when
// that value is anything else. A client may leave a nil there; the element
// keeps it as stored, and the details report writes it as it is.
Value result_value(const DocNode& e);

}  // namespace relvo::reports
