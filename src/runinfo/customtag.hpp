// A named value that a test script attaches to its current context, for data
// the report's schema does not define. The name is the element's one XML
// attribute, the value its text:
//   <customTag name="aCustomTagName">aSuperValue</customTag>
//
// CustomTag and the tracking-service attribute VrekAttribute (vrek/vrekmarks.hpp)
// share this behaviour under two tags; the functions in `named_value` hold it.
//
// Through the constructor the name has to come inside an `attrs` mapping (only
// its `name` entry is copied); set_args takes `name` and `value` directly, so a
// request mapping fills an element completely.
#pragma once

#include <string>

#include "toplevel/docnode.hpp"

namespace relvo {

namespace named_value {
// Sets the tag, a fresh attribute map {name: ""} (or the `name` entry of a
// given `attrs` mapping) and `value` (given, else ""). An `attrs` that is
// given but not a mapping is refused with TypeMismatchError.
void build(DocNode& e, std::string tag, const Mapping& args);
// Checks `name` and `value` (optional texts) first, then stores each one given.
void set_args(DocNode& e, const Mapping& args);
// One element: the tag, the attribute map with every value in its string form
// (a name that is none writes "None"), the string form of `value` as text.
void generate_dom(const DocNode& e, pugi::xml_node parent);
// The `name` entry of the attribute map.
Value name(const DocNode& e);
}  // namespace named_value

class CustomTag : public DocNode {
 public:
  explicit CustomTag(const Mapping& args = {});

  std::string module_path() const override { return "oxbench.relvo.runinfo.customtag"; }
  void set_args(const Mapping& args) override { named_value::set_args(*this, args); }
  void generate_dom(pugi::xml_node parent) const override { named_value::generate_dom(*this, parent); }
  bool has_own_form() const override { return true; }

  Value name() const { return named_value::name(*this); }
  Value value() const { return get("value"); }
};

}  // namespace relvo
