/*
 * Writes only a bare element with the location's string form as its text, and leaves the text out
 * when it is empty, instead of DocNode's child-by-child output.
 */
#include "testsuite/postenclosure.hpp"

#include "core/xml_printer.hpp"

namespace relvo {

PostEnclosure::PostEnclosure() {
  set_tag("postEnclosure");
  set_field("location", "");
}

void PostEnclosure::generate_dom(pugi::xml_node parent) const {
  pugi::xml_node e = append_xml_element(parent, get_tag());
  std::string text = str(get("location"));
  if (!text.empty()) set_xml_text(e, text);
}

}  // namespace relvo
