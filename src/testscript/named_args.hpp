// Helpers for element setters that hand a mapping of named values on to a
// child element.
#pragma once

#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/value.hpp"
#include "toplevel/docnode.hpp"

namespace relvo {

// Raised when a value that is handed on as named values is no mapping (a
// client may send none where the argument table lets it through).
class NamedArgsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The mapping held by `value`, given under `name`; throws NamedArgsError when
// it is none or of another kind.
const Mapping& named_args(const Value& value, std::string_view name);

// The value of `named` without the entries whose keys are listed.
Mapping without(const Mapping& named, std::initializer_list<std::string_view> keys);

// The value under `key`, unless it is absent or none.
const Value* given(const Mapping& named, std::string_view key);

// Stores each value of `keys` that `named` gives (not none) in the field of
// the same name.
void store_given_values(DocNode& node, const Mapping& named, std::initializer_list<const char*> keys);

// The optional child element in field `key` of `parent`, filled from the
// mapping given under `key` (none counts as not given): the element held, or
// a new T when the field holds none. It is not stored here: the caller
// stores it after its own values, so that a new element is kept only once
// its check passed. Without a given mapping it is the element held, if any.
template <class T>
DocNodePtr fill_optional_child(const DocNode& parent, const Mapping& named, std::string_view key) {
  DocNodePtr child = parent.child_as<DocNode>(key);
  if (const Value* v = given(named, key)) {
    if (!child) child = std::make_shared<T>();
    child->set_args(v->as_mapping());
  }
  return child;
}

// The `extra` and `description` values of a section or step: a given
// `extra` replaces the extra values (none is taken as an empty mapping, so
// that later descriptions still have a place to go), then a given
// `description` is kept among them ("" when it is false).
void store_extra(DocNode& node, const Mapping& named);

}  // namespace relvo
