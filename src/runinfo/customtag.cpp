/*
 * Holds the shared build, update and XML-writing steps of a named-value element, whose name sits
 * in the attribute map and whose value is a field; CustomTag's constructor delegates to build with
 * its own tag. build validates the arguments and sets the tag, attributes and value once. set_args
 * then changes the name or value in place, and generate_dom reads both back when writing.
 */
#include "runinfo/customtag.hpp"

#include "core/xml_printer.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

namespace named_value {

void build(DocNode& e, std::string tag, const Mapping& args) {
  // The constructor takes what it is given unchecked, but an `attrs` that is
  // no mapping cannot be read; refuse it cleanly.
  ParamGuard::validate({{"attrs", 0, Kind::Mapping}}, args);
  e.set_tag(std::move(tag));
  Mapping attrs;
  attrs.set("name", "");
  // Only the name entry of attrs is copied, so attrs {name: "x", k: "y"} yields the attribute map
  // {name: "x"}.
  if (const Value* given = args.find("attrs"); given && given->is_mapping()) {
    if (const Value* name = given->as_mapping().find("name")) attrs.set("name", *name);
  }
  e.set_attrs(std::move(attrs));
  const Value* value = args.find("value");
  e.set_field("value", value ? *value : Value(""));
}

void set_args(DocNode& e, const Mapping& args) {
  static const ArgsDef table{{"name", 0, Kind::Text}, {"value", 0, Kind::Text}};
  ParamGuard::validate(table, args);
  // The attribute map exists here because build always installs one before set_args can run.
  if (const Value* v = args.find("name")) e.attrs().set("name", *v);
  if (const Value* v = args.find("value")) e.set_field("value", *v);
}

void generate_dom(const DocNode& e, pugi::xml_node parent) {
  pugi::xml_node node = append_xml_element(parent, e.get_tag());
  if (const auto& attrs = e.get_attrs()) {
    for (const auto& entry : *attrs) append_xml_attribute(node, entry.key, str(entry.value));
  }
  std::string text = str(e.get("value"));
  // An empty value string adds no text node, so value "" writes the element with only its
  // attribute.
  if (!text.empty()) set_xml_text(node, text);
}

Value name(const DocNode& e) {
  const auto& attrs = e.get_attrs();
  return attrs ? attrs->get("name") : Value();
}

}  // namespace named_value

CustomTag::CustomTag(const Mapping& args) { named_value::build(*this, "customTag", args); }

}  // namespace relvo
