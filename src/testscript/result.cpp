#include "testscript/result.hpp"

#include "core/xml_printer.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

Result::Result() {
  set_tag("result");
  // Every result has a map of its own.
  set_attrs(Mapping{{"mode", "auto"}});
  set_field("value", "");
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
  return a ? a->get("mode") : Value();
}

void Result::generate_dom(pugi::xml_node parent) const {
  pugi::xml_node e = append_xml_element(parent, get_tag());
  for (const auto& attr : get_unicode_attrs()) {
    append_xml_attribute(e, attr.key, attr.value.as_text());
  }
  // A none value shows as "None", as its string form does.
  const std::string text = str(value());
  if (!text.empty()) set_xml_text(e, text);
}

}  // namespace relvo
