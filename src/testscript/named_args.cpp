#include "testscript/named_args.hpp"

#include <algorithm>

namespace relvo {

const Mapping& named_args(const Value& value, std::string_view name) {
  if (!value.is_mapping()) {
    throw NamedArgsError(std::string(name) + " must be a mapping of named values, not " +
                         type_name(value));
  }
  return value.as_mapping();
}

Mapping without(const Mapping& named, std::initializer_list<std::string_view> keys) {
  Mapping out;
  for (const auto& e : named) {
    if (std::find(keys.begin(), keys.end(), std::string_view(e.key)) == keys.end()) {
      out.set(e.key, e.value);
    }
  }
  return out;
}

}  // namespace relvo
