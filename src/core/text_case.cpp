#include "core/text_case.hpp"

#include <locale.h>
#include <wctype.h>

#include "core/utf8.hpp"

namespace relvo {

namespace {

// The case tables of Unicode come with the C.UTF-8 locale, made once. Should
// the system lack it, only the ASCII letters change case.
locale_t unicode_locale() {
  static const locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return l;
}

template <class Map, class AsciiMap>
std::string map_case(std::string_view s, Map map, AsciiMap ascii) {
  const locale_t l = unicode_locale();
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8_sequence(s, i, cp);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    i += n;
    if (cp < 0x80) {
      out += ascii(static_cast<char>(cp));
      continue;
    }
    char32_t mapped = cp;
    if (l != static_cast<locale_t>(0)) {
      const wint_t w = map(static_cast<wint_t>(cp), l);
      // A mapping into the surrogates or past the last code point is no letter form.
      if (w <= 0x10FFFF && !(w >= 0xD800 && w <= 0xDFFF)) mapped = static_cast<char32_t>(w);
    }
    append_utf8(out, mapped);
  }
  return out;
}

}  // namespace

std::string lower_text(std::string_view s) {
  return map_case(s, towlower_l,
                  [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
}

std::string upper_text(std::string_view s) {
  return map_case(s, towupper_l,
                  [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
}

}  // namespace relvo
