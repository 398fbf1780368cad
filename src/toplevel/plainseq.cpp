/*
 * Holds plain values in the "items" field and writes each one as its own element, with the list's
 * tag, inside the parent.
 */
#include "toplevel/plainseq.hpp"

#include "core/xml_printer.hpp"

namespace relvo {

PlainSeq::PlainSeq(std::string tag, const Mapping&) {
  set_tag(std::move(tag));
  declare_field("items", List{});
}

void PlainSeq::extend(const List& values) {
  List& items = list_field("items");
  items.insert(items.end(), values.begin(), values.end());
}

void PlainSeq::generate_dom(pugi::xml_node parent) const {
  for (const Value& v : items()) {
    // Texts go out as they are; other values go through simple_text.
    std::string text = v.is_text() ? v.as_text() : simple_text(v);
    set_xml_text(append_xml_element(parent, get_tag()), text);
  }
}

}  // namespace relvo
