#include "conductor/xml_call_guard.hpp"

namespace relvo {

std::string check_call_xml(std::string_view xml, std::size_t max_depth) {
  const std::size_t n = xml.size();
  std::size_t depth = 0;
  std::size_t i = 0;
  // Skips to just after `end`; false when it never comes (the parser then
  // refuses the malformed document itself).
  auto skip_past = [&](std::string_view end, std::size_t from) {
    std::size_t j = xml.find(end, from);
    if (j == std::string_view::npos) return false;
    i = j + end.size();
    return true;
  };
  while ((i = xml.find('<', i)) != std::string_view::npos) {
    std::string_view rest = xml.substr(i);
    if (rest.starts_with("<!--")) {
      if (!skip_past("-->", i + 4)) break;
    } else if (rest.starts_with("<![CDATA[")) {
      if (!skip_past("]]>", i + 9)) break;
    } else if (rest.starts_with("<!")) {
      return "document type declarations are not accepted in a call";
    } else if (rest.starts_with("<?")) {
      if (!skip_past("?>", i + 2)) break;
    } else if (rest.starts_with("</")) {
      if (depth > 0) --depth;
      if (!skip_past(">", i + 2)) break;
    } else {
      // A start tag: find its end, stepping over quoted attribute values.
      std::size_t j = i + 1;
      char quote = 0;
      for (; j < n; ++j) {
        char c = xml[j];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      if (j >= n) break;
      if (xml[j - 1] != '/' && ++depth > max_depth)
        return "elements nested deeper than " + std::to_string(max_depth) + " levels are not accepted in a call";
      i = j + 1;
    }
  }
  return {};
}

}  // namespace relvo
