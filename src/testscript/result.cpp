/*
 * Result is a leaf whose text is its value field and whose mode sits in the attribute map.
 * set_args checks the entries first and then copies only those given.
 */
#include "testscript/result.hpp"

#include "utils/paramguard.hpp"

namespace relvo {

Result::Result() {
  set_tag("result");
  // Every result has a map of its own.
  declare_attr("mode", "auto");
  declare_field("value", "");
}

void Result::set_args(const Mapping& args) {
  static const ArgsDef table = {
      {"mode", 0, Kind::Text},
      {"value", 1, Kind::Text},
  };
  ParamGuard::validate(table, args);
  if (const Value* mode = args.find("mode")) attrs().set("mode", *mode);
  if (const Value* value = args.find("value")) set_field("value", *value);
}

Value Result::mode() const {
  const auto& a = get_attrs();
  // When there is no attribute map, the mode is a none value.
  return a ? a->get("mode") : Value();
}

}  // namespace relvo
