// The exact text form of the XML reports, written from a pugixml tree.
//
// pugixml builds the tree; this printer writes it the way the reports must look:
//   <?xml version="1.0" ?>
//   <root a="1">
//     <empty/>
//     <text>inline text</text>
//     <parent>
//       <child/>
//     </parent>
//   </root>
// Two blanks of indent per level, attributes in insertion order, "&", "<", ">"
// and '"' as entity references (the apostrophe unchanged), CR and CRLF as LF,
// a line end after every element. A character XML 1.0 does not allow (a
// control character other than tab, LF and CR, U+FFFE, U+FFFF, or a byte
// that is not valid UTF-8) is written as the visible text "#xHH" so the
// document always stays well-formed.
#pragma once

#include <pugixml.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace relvo {

// The whole document text: the declaration, then `node` (an element) or the
// elements of `node` (a document), each followed by a line end.
std::string print_xml(const pugi::xml_node& node);

// One element subtree in that form, each line indented by two blanks per
// level starting at `depth`, appended to `out` (no declaration).
void print_xml_element(std::string& out, const pugi::xml_node& element, std::size_t depth);
// Appends the indent of the reports' form for `depth` levels: two blanks each.
void append_indent(std::string& out, std::size_t depth);

// A text or attribute value as the printer writes it (rules above). With
// `keep_cr`, a CR is written as the reference "&#13;" instead, so a reader
// gets it back (line ends in text are otherwise read as LF).
std::string escape_xml_text(std::string_view s, bool keep_cr = false);
// The same, appended to `out`.
void append_escaped_xml(std::string& out, std::string_view s, bool keep_cr = false);

// Tree building helpers that keep every byte of a value: pugixml stores
// C strings, so an embedded NUL is put in as the visible text "#x00".
pugi::xml_node append_xml_element(pugi::xml_node parent, std::string_view tag);
void set_xml_text(pugi::xml_node node, std::string_view text);
void append_xml_attribute(pugi::xml_node node, std::string_view name, std::string_view value);

}  // namespace relvo
