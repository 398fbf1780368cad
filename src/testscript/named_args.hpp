// Helpers for element setters that hand a mapping of named values on to a
// child element.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/value.hpp"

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

}  // namespace relvo
