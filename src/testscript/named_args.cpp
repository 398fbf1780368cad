/*
 * Checks and filters the mappings of named values that element setters receive before they pass
 * them on. named_args turns a value into a mapping or throws. without and given drop or pick out
 * entries. store_given_values and store_extra copy chosen entries into a node's fields.
 */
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
    // Each entry is compared against every listed key, so a listed key drops the entry with that
    // text.
    if (std::find(keys.begin(), keys.end(), std::string_view(e.key)) == keys.end()) {
      out.set(e.key, e.value);
    }
  }
  return out;
}

const Value* given(const Mapping& named, std::string_view key) {
  const Value* v = named.find(key);
  return v && !v->is_none() ? v : nullptr;
}

void store_given_values(DocNode& node, const Mapping& named, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (const Value* v = given(named, key)) node.set_field(key, *v);
  }
}

void store_extra(DocNode& node, const Mapping& named) {
  // A none extra becomes an empty mapping here, because the next step writes the description into
  // extra's mapping.
  if (const Value* v = named.find("extra")) node.set_field("extra", v->is_none() ? Value(Mapping{}) : *v);
  if (const Value* v = named.find("description")) {
    node.field("extra").as_mapping().set("description", v->truthy() ? *v : Value(""));
  }
}

}  // namespace relvo
