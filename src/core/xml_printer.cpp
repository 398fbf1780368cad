/*
 * Writes a pugixml tree as report text. print_xml adds the declaration and passes each element to
 * print_xml_element, which walks the subtree with its own stack. Attribute values and texts go
 * through append_escaped_xml on the way out. That function copies runs of plain ASCII unchanged
 * and decodes everything else as UTF-8 to pick an entity, a line-end rewrite, the original bytes
 * or a "#x" form. The three tree-building helpers replace each NUL with "#x00" before pugixml
 * receives the C string, which would otherwise end at the first NUL.
 */
#include "core/xml_printer.hpp"

#include <cstdio>
#include <vector>

#include "core/utf8.hpp"

namespace relvo {

namespace {

// Below 0x20 only tab, LF and CR pass. Above it, every code point passes except U+FFFE and U+FFFF.
bool allowed_in_xml(char32_t cp) {
  if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
  return cp != 0xFFFE && cp != 0xFFFF;
}

// Printable ASCII other than the four escaped characters, and tab and LF.
bool plain_ascii(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return c != '&' && c != '<' && c != '>' && c != '"';
  return c == '\t' || c == '\n';
}

void put_hex(std::string& out, unsigned v) {
  char buf[16];
  // Two hex digits below 0x100, otherwise four. For example, the invalid byte 0x80 gives "#x80",
  // 0x01 gives "#x01" and U+FFFF gives "#xFFFF".
  std::snprintf(buf, sizeof buf, v < 0x100 ? "#x%02X" : "#x%04X", v);
  out += buf;
}

std::string strip_nul(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\0') out += "#x00";
    else out += c;
  }
  return out;
}

void write_start_tag(std::string& out, const pugi::xml_node& e) {
  out += '<';
  out += e.name();
  for (const pugi::xml_attribute& a : e.attributes()) {
    out += ' ';
    out += a.name();
    out += "=\"";
    append_escaped_xml(out, a.value());
    out += '"';
  }
}

bool is_text_node(const pugi::xml_node& n) {
  return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
}

// What an element shows: child elements and non-empty texts, in order.
std::vector<pugi::xml_node> content_of(const pugi::xml_node& e) {
  std::vector<pugi::xml_node> out;
  for (const pugi::xml_node& c : e.children()) {
    // A text node whose value is empty is dropped, so an element holding only empty texts prints
    // as "<x/>".
    if (c.type() == pugi::node_element || (is_text_node(c) && *c.value() != '\0')) out.push_back(c);
  }
  return out;
}

}  // namespace

// Walks with an explicit stack, so the depth of the tree never bounds the printer.
void print_xml_element(std::string& out, const pugi::xml_node& root, std::size_t base_depth) {
  struct Frame {
    pugi::xml_node node;
    std::size_t depth;
    bool closing;
  };
  // Popping from the back means children are pushed in reverse, so they come out in document
  // order.
  std::vector<Frame> stack{{root, base_depth, false}};
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    if (f.closing) {
      indent(out, f.depth);
      out += "</";
      out += f.node.name();
      out += ">\n";
      continue;
    }
    if (is_text_node(f.node)) {
      indent(out, f.depth);
      append_escaped_xml(out, f.node.value());
      out += '\n';
      continue;
    }
    std::vector<pugi::xml_node> content = content_of(f.node);
    indent(out, f.depth);
    write_start_tag(out, f.node);
    if (content.empty()) {
      out += "/>\n";
    } else if (content.size() == 1 && is_text_node(content[0])) {
      out += '>';
      append_escaped_xml(out, content[0].value());
      out += "</";
      out += f.node.name();
      out += ">\n";
    } else {
      out += ">\n";
      // The closing frame goes in before the children, so it pops only after the whole subtree has
      // been written.
      stack.push_back({f.node, f.depth, true});
      for (auto it = content.rbegin(); it != content.rend(); ++it) stack.push_back({*it, f.depth + 1, false});
    }
  }
}

std::string escape_xml_text(std::string_view s, bool keep_cr) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  append_escaped_xml(out, s, keep_cr);
  return out;
}

void append_escaped_xml(std::string& out, std::string_view s, bool keep_cr) {
  for (std::size_t i = 0; i < s.size();) {
    // Plain ASCII that needs no change is copied in runs.
    std::size_t run = i;
    while (run < s.size() && plain_ascii(s[run])) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    char32_t cp = 0;
    // A result of 0 means no valid sequence starts at i. That single byte is written as "#xHH" and
    // the scan moves on one byte.
    std::size_t n = utf8_sequence(s, i, cp);
    if (n == 0) {
      put_hex(out, static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // Without keep_cr, CR becomes LF and a following LF is skipped. For example, "a\r\nb" gives
      // "a\nb" and "a\rb" gives "a\nb".
      case '\r':
        if (keep_cr) {
          out += "&#13;";
          break;
        }
        out += '\n';
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        break;
      default:
        // Allowed characters are copied as their original UTF-8 bytes rather than re-encoded.
        if (allowed_in_xml(cp)) out.append(s.substr(i, n));
        else put_hex(out, static_cast<unsigned>(cp));
    }
    i += n;
  }
}

std::string print_xml(const pugi::xml_node& node) {
  std::string out = "<?xml version=\"1.0\" ?>\n";
  // For a document, only element children are printed. For any node that is neither a document nor
  // an element, only the declaration is returned.
  if (node.type() == pugi::node_document) {
    for (const pugi::xml_node& c : node.children())
      if (c.type() == pugi::node_element) print_xml_element(out, c, 0);
  } else if (node.type() == pugi::node_element) {
    print_xml_element(out, node, 0);
  }
  return out;
}

pugi::xml_node append_xml_element(pugi::xml_node parent, std::string_view tag) {
  return parent.append_child(strip_nul(tag).c_str());
}

void set_xml_text(pugi::xml_node node, std::string_view text) {
  node.text().set(strip_nul(text).c_str());
}

void append_xml_attribute(pugi::xml_node node, std::string_view name, std::string_view value) {
  node.append_attribute(strip_nul(name).c_str()).set_value(strip_nul(value).c_str());
}

}  // namespace relvo
