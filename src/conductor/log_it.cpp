#include "conductor/log_it.hpp"

#include <cstdio>

#include "core/utf8.hpp"

namespace relvo {

std::string loggable(std::string_view text, std::size_t max_bytes) {
  std::size_t cut = text.size();
  if (cut > max_bytes) {
    cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  }
  std::string out;
  out.reserve(cut + 32);
  for (std::size_t i = 0; i < cut;) {
    char32_t cp = 0;
    std::size_t n = utf8_sequence(text, i, cp);
    if (n == 0 || cp < 0x20 || cp == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buf;
      i += n ? n : 1;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  if (cut < text.size()) out += "...[" + std::to_string(text.size() - cut) + " more bytes]";
  return out;
}

std::string caller_of(const List& params) {
  if (params.empty() || !params.front().is_mapping()) return {};
  const Mapping& m = params.front().as_mapping();
  const Value* host = m.find("clienthost");
  const Value* pid = m.find("pid");
  if (!host && !pid) return {};
  return " by (" + (host ? loggable(repr(*host)) : std::string("?")) + ", " +
         (pid ? loggable(repr(*pid)) : std::string("?")) + ")";
}

}  // namespace relvo
