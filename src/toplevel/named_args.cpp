/*
 * Reads, checks and stores named values for element setters. NamedArgsError reports a value of the
 * wrong kind with its key and, once it is set, the request.
 */
#include "toplevel/named_args.hpp"

#include <algorithm>

namespace relvo {

NamedArgsError::NamedArgsError(std::string key, std::string wanted, std::string got)
    : std::runtime_error(key), key_(std::move(key)), wanted_(std::move(wanted)), got_(std::move(got)) {
  // what() returns text_, so the text is built here and again when the request is set.
  compose();
}

void NamedArgsError::set_request(std::string request) {
  request_ = std::move(request);
  compose();
}

void NamedArgsError::compose() {
  // Without a request the text starts at "key"; with one, it is prefixed by the request name and
  // ": ".
  text_ = (request_.empty() ? "" : request_ + ": ") + "key " + quote(key_) + " must be " + wanted_ + ", got " + got_;
}

const Mapping& named_args(const Value& value, std::string_view key) {
  if (!value.is_mapping()) throw NamedArgsError(std::string(key), "a mapping of named values", a_kind_word(value));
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

const Value* given_not_none(const Mapping& named, std::string_view key) {
  const Value* v = named.find(key);
  return v && !v->is_none() ? v : nullptr;
}

void store_given_skip_none(DocNode& node, const Mapping& named, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (const Value* v = given_not_none(named, key)) node.set_field(key, *v);
  }
}

void store_given_keep_none(DocNode& node, const Mapping& named, const std::vector<std::string>& names) {
  auto forwarded = [&](const std::string& name, const Value& given) {
    return given.is_mapping() && node.child_as<DocNode>(name) != nullptr;
  };
  // First pass: a mapping for a field that holds an element goes to that element's set_args. This
  // may throw before any field of this node is written.
  for (const std::string& name : names) {
    const Value* given = named.find(name);
    if (given && forwarded(name, *given)) node.child_as<DocNode>(name)->set_args(given->as_mapping());
  }
  // Second pass: every other given value, none included, replaces the field.
  for (const std::string& name : names) {
    const Value* given = named.find(name);
    if (given && !forwarded(name, *given)) node.set_field(name, *given);
  }
}

void store_extra(DocNode& node, const Mapping& named) {
  // A none extra becomes an empty mapping, so the description below has a mapping to go into.
  if (const Value* v = named.find("extra")) node.set_field("extra", v->is_none() ? Value(Mapping{}) : *v);
  if (const Value* v = named.find("description")) {
    node.field("extra").as_mapping().set("description", v->truthy() ? *v : Value(""));
  }
}

}  // namespace relvo
