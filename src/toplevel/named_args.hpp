// Helpers for element setters that take named values: reading them, storing
// them in fields, and handing a mapping of them on to a child element.
//
// Named values may be given as none. Each helper that stores or reads says in
// its name what it does with a none value:
//   store_given_keep_none   stores every given value, none included
//   store_given_skip_none   stores every given value that is not none
//   given_not_none          the given value unless it is none
#pragma once

#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"
#include "toplevel/docnode.hpp"

namespace relvo {

// A named value of a kind that its reader cannot use: a value handed on as
// named values that is no mapping (a client may send none, or another kind,
// where the argument table lets it through), or a list whose items are not
// what they must be. Its text names the key, the kind wanted and the kind
// given; the request table adds the name of the request that the client
// called:
//   set_result: key 'result' must be a mapping of named values, got a text
class NamedArgsError : public std::runtime_error {
 public:
  // `wanted` and `got` with their articles: "a mapping of named values", "a text".
  NamedArgsError(std::string key, std::string wanted, std::string got);
  const std::string& key() const { return key_; }
  const std::string& request() const { return request_; }
  // Names the request whose named values held the key. Requests that call
  // other requests set it again on the way out, so the outermost one, the
  // request the client called, is named.
  void set_request(std::string request);
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  void compose();
  std::string key_, wanted_, got_, request_, text_;
};

// The one test that a value is a mapping of named values: the mapping held by
// `value`, given under `key`; NamedArgsError when it is none or of another kind.
const Mapping& named_args(const Value& value, std::string_view key);

// The value of `named` without the entries whose keys are listed.
Mapping without(const Mapping& named, std::initializer_list<std::string_view> keys);

// The value under `key`, unless it is absent or none.
const Value* given_not_none(const Mapping& named, std::string_view key);

// Stores each of `keys` that `named` gives, unless its value is none, in the
// field of the same name.
void store_given_skip_none(DocNode& node, const Mapping& named, std::initializer_list<const char*> keys);

// Stores each of `names` that `named` gives, none included, in the field of
// the same name; a mapping given for a field that holds an element goes to
// that element's set_args instead. The elements go first, so a nested check
// that fails leaves the node's own fields unchanged.
void store_given_keep_none(DocNode& node, const Mapping& named, const std::vector<std::string>& names);

// The optional child element in field `key` of `parent`, filled from the
// mapping given under `key` (none counts as not given): the element held, or
// a new T when the field holds none. It is not stored here: the caller
// stores it after its own values, so that a new element is kept only once
// its check passed. Without a given mapping it is the element held, if any.
template <class T>
DocNodePtr fill_optional_child(const DocNode& parent, const Mapping& named, std::string_view key) {
  DocNodePtr child = parent.child_as<DocNode>(key);
  if (const Value* v = given_not_none(named, key)) {
    if (!child) child = make_element<T>();
    child->set_args(named_args(*v, key));
  }
  return child;
}

// The `extra` and `description` values of a section or step: a given
// `extra` replaces the extra values (none is taken as an empty mapping, so
// that later descriptions still have a place to go), then a given
// `description` is kept among them ("" when it is false).
void store_extra(DocNode& node, const Mapping& named);

}  // namespace relvo
