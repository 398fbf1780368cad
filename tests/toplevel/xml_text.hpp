// Test helpers: the printed XML text of an element.
#pragma once

#include <pugixml.hpp>

#include <string>

#include "core/xml_printer.hpp"
#include "toplevel/docnode.hpp"

namespace relvo::testing {

// The element written alone as a document, in the report form.
inline std::string xml_of(const DocNode& e) {
  pugi::xml_document doc;
  e.generate_dom(doc);
  return print_xml(doc);
}

// The element's printed lines without the declaration, indented by `depth` levels.
inline std::string fragment_of(const DocNode& e, int depth) {
  std::string text = xml_of(e);
  text.erase(0, text.find('\n') + 1);
  std::string out, pad(2 * depth, ' ');
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    out += pad + text.substr(pos, nl - pos + 1);
    pos = nl + 1;
  }
  return out;
}

}  // namespace relvo::testing
