/*
 * Reads an XML-RPC methodCall body into a MethodCall, and writes responses, faults and calls back
 * as text. parse_call lets pugixml build the tree without decoding escapes, then checks for NUL
 * characters and the declared encoding and walks the document-level nodes. It hands each <param>
 * to read_value, which passes scalars to scalar() and its parse_* helpers and opens arrays and
 * structs as frames on an explicit stack. Every text goes through leaf_text, which decodes
 * references and checks the UTF-8. Every refusal goes through refuse, so each failure surfaces as
 * a CallParseError. The writers build text by appending: write_value mirrors read_value with its
 * own stack, write_scalar picks the element for each kind, and kBase64 serves both the decoder and
 * the encoder.
 */
#include "wire/xmlrpc_codec.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <pugixml.hpp>
#include <vector>

#include "core/clock.hpp"
#include "core/utf8.hpp"
#include "core/xml_printer.hpp"

namespace relvo::wire {

namespace {

// How much of a client's text a fault quotes.
constexpr std::size_t kQuoted = 64;

// Every refusal in the reader ends here, with the same prefix and then the specific reason.
// [[noreturn]] lets parse_boolean and scalar end on a call to it without a return.
[[noreturn]] void refuse(const std::string& why) {
  throw CallParseError("Call XML not a proper XML-RPC call.  " + why);
}

// Wraps client text in single quotes after clipping it to kQuoted bytes, so a fault never echoes
// more than 64 bytes plus "...".
std::string quoted(std::string_view text) { return "'" + clip(text, kQuoted) + "'"; }

// Compares the whole element name exactly and case-sensitively, prefix included ("ex:nil" is just
// a name here), since pugixml does not resolve namespaces.
bool is_named(const pugi::xml_node& n, const char* name) { return std::strcmp(n.name(), name) == 0; }

// Skips text, CDATA and any other non-element siblings. It returns a null node when none is left,
// which ends every loop that uses it.
pugi::xml_node next_element(pugi::xml_node n) {
  do n = n.next_sibling();
  while (n && n.type() != pugi::node_element);
  return n;
}

pugi::xml_node first_element(const pugi::xml_node& parent) {
  pugi::xml_node n = parent.first_child();
  while (n && n.type() != pugi::node_element) n = n.next_sibling();
  return n;
}

// Counts only element children; used in fault texts and to size reservations in read_value.
std::size_t count_elements(const pugi::xml_node& parent) {
  std::size_t n = 0;
  for (pugi::xml_node c = first_element(parent); c; c = next_element(c)) ++n;
  return n;
}

// ---- texts -------------------------------------------------------------------

bool xml_char(char32_t cp) {
  // Below 0x20 only tab, LF and CR are XML characters; above it, U+FFFE and U+FFFF are excluded.
  if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
  return cp != 0xFFFE && cp != 0xFFFF;
}

// Whether the text is UTF-8 made of characters XML allows. With `controls`,
// the control characters other than NUL pass too: common clients (Python's
// xmlrpc.client among them) send them in values as they are. The reports
// write those as "#xHH", and so do our answers.
bool valid_text(std::string_view s, bool controls) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // ASCII fast path: with `controls`, bytes 0x01..0x1F pass one by one. Without it they fall
    // through to decoding, where xml_char admits only tab, LF and CR, so "\x01" passes with
    // `controls` and is refused without it.
    if ((b >= 0x20 || (controls && b >= 0x01)) && b < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    // A length of 0 is taken as malformed UTF-8 and refuses the whole text.
    std::size_t n = utf8_sequence(s, i, cp);
    if (n == 0 || !xml_char(cp)) return false;
    i += n;
  }
  return true;
}

// Appends character data with its references decoded: the five predefined
// entities and character references; anything else is refused.
void append_decoded(std::string& out, std::string_view raw) {
  std::size_t i = 0;
  while (i < raw.size()) {
    std::size_t amp = raw.find('&', i);
    // Copies the text up to the next '&', or the rest when there is none.
    out.append(raw.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i));
    if (amp == std::string_view::npos) return;
    // A reference runs to the next ';'. For "a&lt;b", name is "lt", i moves past the ';', and out
    // gets "a<b".
    std::size_t semi = raw.find(';', amp + 1);
    if (semi == std::string_view::npos) refuse("Call is not valid XML.  A '&' starts no reference.");
    std::string_view name = raw.substr(amp + 1, semi - amp - 1);
    i = semi + 1;
    if (name == "lt")
      out += '<';
    else if (name == "gt")
      out += '>';
    else if (name == "amp")
      out += '&';
    else if (name == "quot")
      out += '"';
    else if (name == "apos")
      out += '\'';
    else if (name.size() > 1 && name[0] == '#') {
      // Only a lowercase 'x' marks hex, as XML writes it. "&#X41;" leaves digits "X41", which
      // from_chars cannot read, so it is refused.
      bool hex = name[1] == 'x';
      std::string_view digits = name.substr(hex ? 2 : 1);
      std::uint32_t cp = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      // Refused when there are no digits ("&#x;"), digits are left over, the value is beyond
      // U+10FFFF or a surrogate, or XML does not allow it; so "&#0;" and "&#xFFFE;" are refused.
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || cp > 0x10FFFF ||
          (cp >= 0xD800 && cp <= 0xDFFF) || !xml_char(cp))
        refuse("Call is not valid XML.  Reference to an invalid character: " + quoted(raw.substr(amp, i - amp)));
      append_utf8(out, cp);
    } else {
      refuse("Call is not valid XML.  Undefined entity: " + quoted(raw.substr(amp, i - amp)));
    }
  }
}

// The character data of an element that may hold no elements: its texts and
// CDATA sections in order.
std::string leaf_text(const pugi::xml_node& leaf, const char* what, bool controls = true) {
  std::string out;
  // With parse_embed_pcdata, the first text of an element is stored as the element's value rather
  // than as a child; reading the value and then the children covers both cases.
  append_decoded(out, leaf.value());  // the first text, kept in the element itself
  for (pugi::xml_node c = leaf.first_child(); c; c = c.next_sibling()) {
    switch (c.type()) {
      case pugi::node_pcdata:
        append_decoded(out, c.value());
        break;
      case pugi::node_cdata:
        // CDATA content is taken literally, with no reference decoding.
        out += c.value();
        break;
      case pugi::node_element:
        // Any child element refuses the leaf; the count in the message is of all its element
        // children.
        refuse(std::string("A <") + what + "> element should not have children.  This one has " +
               std::to_string(count_elements(leaf)) + " of them.");
      default:
        break;
    }
  }
  // Checked on the assembled text, so CDATA content and decoded references pass the same UTF-8 and
  // character test as plain text.
  if (!valid_text(out, controls))
    refuse(std::string("The text of a <") + what +
           "> element is not valid UTF-8 or holds a character XML does not allow.");
  return out;
}

// ---- scalars -----------------------------------------------------------------

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Accepts one optional sign followed only by decimal digits. The caller gives the bounds; `tag`
// only names the element in messages.
std::int64_t parse_integer(std::string_view s, const char* tag, std::int64_t min, std::int64_t max) {
  const std::string t = std::string("<") + tag + ">";
  if (s.empty()) refuse(t + " XML element content is empty");
  // Leading white space gets its own message; trailing white space is caught by the junk check
  // below.
  if (is_blank(s[0])) refuse(t + " content " + quoted(s) + " starts with white space");
  std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  const bool negative = s[0] == '-';
  std::size_t digits_end = i;
  while (digits_end < s.size() && s[digits_end] >= '0' && s[digits_end] <= '9') ++digits_end;
  // Refused when there are no digits after the sign or when the digits stop before the end. The
  // quoted junk is the whole text when there are no digits, else the rest from the first
  // non-digit: "12a" quotes 'a', and "-" quotes '-'.
  if (digits_end == i || digits_end != s.size())
    refuse(t + " value " + quoted(s) +
           " contains non-numerical junk: " + quoted(s.substr(digits_end == i ? 0 : digits_end)));
  // Accumulated as a negative number, whose range is the larger one.
  std::int64_t v = 0;
  bool overflow = false;
  for (std::size_t k = i; k < digits_end; ++k) {
    int d = s[k] - '0';
    // v*10-d stays at or above min exactly when v >= (min+d)/10 under truncating division, so the
    // loop stops before the multiplication can wrap.
    if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) {
      overflow = true;
      break;
    }
    v = v * 10 - d;
  }
  if (!negative) {
    // For int, "2147483648" reaches v = -2147483648, which is below -2147483647, so it is refused,
    // while "-2147483648" passes the min check below.
    if (overflow || v < -max)
      refuse(t + " value " + clip(s, kQuoted) + " is above the range allowed by XML-RPC (maximum is " +
             std::to_string(max) + ")");
    // Negating is in range here because v >= -max.
    return -v;
  }
  if (overflow || v < min)
    refuse(t + " value " + clip(s, kQuoted) + " is below the range allowed by XML-RPC (minimum is " +
           std::to_string(min) + ")");
  return v;
}

double parse_double(std::string_view s) {
  std::string_view n = s;
  // std::from_chars does not accept a leading '+', so one is dropped, but not before a second
  // sign, so "+-1" stays refused instead of reading as -1.
  if (!n.empty() && n[0] == '+' && n.size() > 1 && n[1] != '-' && n[1] != '+') n.remove_prefix(1);
  double d = 0;
  // The general format takes both fixed and exponent forms: "1.5e3" reads as 1500.
  auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), d, std::chars_format::general);
  if (n.empty() || ec != std::errc() || end != n.data() + n.size())
    refuse("<double> element value " + quoted(s) + " is not a valid floating point number.");
  return d;
}

bool parse_boolean(std::string_view s) {
  // Only the exact texts "0" and "1" pass; "true" and " 1" are refused.
  if (s == "0") return false;
  if (s == "1") return true;
  refuse("<boolean> XML element content must be either '0' or '1' according to XML-RPC.  This one has " + quoted(s));
}

// YYYYMMDDTHH:MM:SS, also with dashes in the date, without colons in the
// time, with a fraction of a second (up to microseconds are kept) and a final Z.
DateTime parse_datetime(std::string_view s) {
  std::size_t i = 0;
  // Reads exactly `width` digits at i and moves i only when all of them are digits.
  auto number = [&](std::size_t width, int& out) {
    if (i + width > s.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < width; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += width;
    return true;
  };
  auto skip = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, us = 0;
  bool ok = number(4, y);
  // The separator after the year sets the style. With a dash there, a dash after the month is
  // required, and without one a dash there fails the day's digits, so YYYY-MMDD and YYYYMM-DD are
  // both refused.
  bool dashes = ok && skip('-');
  ok = ok && number(2, mo) && (!dashes || skip('-')) && number(2, d) && (skip('T') || skip('t')) && number(2, h);
  // The same holds for a colon after the hour and after the minute.
  bool colons = ok && skip(':');
  ok = ok && number(2, mi) && (!colons || skip(':')) && number(2, sec);
  if (ok && skip('.')) {
    // Fraction digits are weighted from 100000 down. After six digits the scale is 0, so further
    // digits are consumed but add nothing: ".5" gives 500000 µs and ".1234567" gives 123456.
    int scale = 100000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      us += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
  }
  // The Z is optional; any other trailing character leaves i short of the end and is refused.
  if (ok) skip('Z');
  if (!ok || i != s.size())
    refuse("value " + quoted(s) + " is not of any form we recognize for a <dateTime.iso8601> element");
  using namespace std::chrono;
  // The month is checked first, so a bad month gets its own message rather than failing the day
  // check below.
  if (mo < 1 || mo > 12) refuse("Month of year value " + std::to_string(mo) + " is not in the range 1-12");
  // year_month_day::ok checks the day against the month's length, leap years included, and refuses
  // day 0.
  year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!date.ok()) refuse("Day of month value " + std::to_string(d) + " is not a day of that month");
  // Two digits can only be 0..99, so only upper bounds are checked; a second value of 60 is
  // refused.
  if (h > 23) refuse("Hour of day value " + std::to_string(h) + " is not in the range 0-23");
  if (mi > 59) refuse("Minute of hour value " + std::to_string(mi) + " is not in the range 0-59");
  if (sec > 59) refuse("Second of minute value " + std::to_string(sec) + " is not in the range 0-59");
  return make_datetime(y, mo, d, h, mi, sec, us);
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

Bytes parse_base64(std::string_view s) {
  // The decode table is built once: -1 for every byte outside the alphabet, and otherwise the
  // character's index 0..63.
  static const std::array<signed char, 256> table = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    for (int k = 0; k < 64; ++k) t[static_cast<unsigned char>(kBase64[k])] = static_cast<signed char>(k);
    return t;
  }();
  Bytes out;
  // Reserves for three bytes per four characters; blanks and padding make this an overestimate.
  out.data.reserve(s.size() / 4 * 3);
  std::uint32_t group = 0;
  int filled = 0, padding = 0;
  for (char c : s) {
    // White space anywhere is skipped, so the line breaks that write_base64 inserts read back.
    if (is_blank(c)) continue;
    if (c == '=') {
      // An '=' may only follow at least two characters of a group and only complete it: "QQ=="
      // passes, "Q===" is refused (filled 1), and "QQQ==" is refused (3+2 > 4).
      if (filled < 2 || ++padding + filled > 4) refuse("<base64> content is not valid Base64 (padding)");
      continue;
    }
    int v = table[static_cast<unsigned char>(c)];
    // A data character after any '=' is refused, so padding can only end the text.
    if (v < 0 || padding) refuse("<base64> content is not valid Base64");
    group = group << 6 | static_cast<std::uint32_t>(v);
    // Four 6-bit values make 24 bits, written as three bytes, high byte first.
    if (++filled == 4) {
      out.data += static_cast<char>(group >> 16);
      out.data += static_cast<char>(group >> 8 & 0xFF);
      out.data += static_cast<char>(group & 0xFF);
      filled = 0;
      group = 0;
    }
  }
  // The padded group is shifted up to 24 bits. Two characters give one byte and three give two:
  // "QQ==" gives group 0x410, shifted by 12 to 0x410000, which yields the byte 0x41.
  if (padding) {
    if (filled + padding != 4) refuse("<base64> content is not valid Base64 (padding)");
    group <<= 6 * padding;
    out.data += static_cast<char>(group >> 16);
    if (filled == 3) out.data += static_cast<char>(group >> 8 & 0xFF);
  } else if (filled) {
    refuse("<base64> content is not valid Base64 (padding)");
  }
  return out;
}

// Dispatches on the element name as written. Every branch either returns or refuses.
Value scalar(const pugi::xml_node& typed) {
  const char* name = typed.name();
  if (is_named(typed, "nil") || is_named(typed, "ex:nil")) return Value();
  if (is_named(typed, "string")) return Value(leaf_text(typed, name));
  if (is_named(typed, "i4") || is_named(typed, "int"))
    return Value(parse_integer(leaf_text(typed, name), "int", std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max()));
  if (is_named(typed, "i8") || is_named(typed, "ex:i8"))
    return Value(parse_integer(leaf_text(typed, name), "i8", std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max()));
  if (is_named(typed, "boolean")) return Value(parse_boolean(leaf_text(typed, name)));
  if (is_named(typed, "double")) return Value(parse_double(leaf_text(typed, name)));
  if (is_named(typed, "dateTime.iso8601")) return Value(parse_datetime(leaf_text(typed, name)));
  if (is_named(typed, "base64")) return Value(parse_base64(leaf_text(typed, name)));
  refuse("Unknown value type -- XML element is named " + clip(std::string("<") + name + ">", kQuoted));
}

// ---- values --------------------------------------------------------------------

// Reads a <value> element into `out`, walking nested arrays and structs with
// an explicit stack.
void read_value(const pugi::xml_node& top, Value& out, const CallLimits& limits) {
  // Each open array or struct is a frame; `container` points to the Value being filled.
  struct Frame {
    pugi::xml_node next;  // the next <value> of an array or <member> of a struct
    Value* container;
    bool is_struct;
  };
  std::vector<Frame> stack;

  // Fills `slot` from a <value>: a scalar at once, a container by a new frame.
  auto start = [&](const pugi::xml_node& value, Value& slot) {
    // A <value> with no element child is untyped text. Because parse_ws_pcdata_single keeps blank
    // text that is an element's only child, "<value> </value>" reads as " ", while blank text
    // around a typed element is dropped by the parser.
    pugi::xml_node typed = first_element(value);
    if (!typed) {
      slot = Value(leaf_text(value, "value"));
      return;
    }
    if (next_element(typed))
      refuse("<value> has " + std::to_string(count_elements(value)) + " child elements.  Only zero or one make sense.");
    const bool is_array = is_named(typed, "array");
    if (!is_array && !is_named(typed, "struct")) {
      slot = scalar(typed);
      return;
    }
    // The stack size counts the enclosing containers, so with the default of 63 the 64th nested
    // container is refused.
    if (stack.size() >= limits.max_nesting) refuse("Nested data structure too deep.");
    pugi::xml_node first;
    if (is_array) {
      pugi::xml_node data = first_element(typed);
      if (!data || next_element(data) || !is_named(data, "data"))
        refuse("<array> element has " + std::to_string(count_elements(typed)) +
               " children.  Only one <data> makes sense.");
      first = first_element(data);
      List items;
      // The reservation is capped by the limit, so an oversized array cannot make it reserve more
      // than an allowed array could hold.
      items.reserve(std::min(count_elements(data), limits.max_items));
      // The slot takes the empty container before its frame is pushed. The frame keeps &slot,
      // which points into the parent's List or Mapping; this stays valid because only the top
      // frame adds entries, so the parent is not extended until this frame is popped.
      slot = Value(std::move(items));
    } else {
      first = first_element(typed);
      Mapping members;
      members.reserve(std::min(count_elements(typed), limits.max_members));
      slot = Value(std::move(members));
    }
    stack.push_back({first, &slot, !is_array});
  };

  start(top, out);
  while (!stack.empty()) {
    // This reference holds only until start pushes a frame, since push_back may move the vector;
    // that is why frame.next is advanced first.
    Frame& frame = stack.back();
    pugi::xml_node child = frame.next;
    if (!child) {
      stack.pop_back();
      continue;
    }
    frame.next = next_element(child);
    if (!frame.is_struct) {
      if (!is_named(child, "value"))
        refuse("<data> element has " + clip(std::string("<") + child.name() + ">", kQuoted) +
               " child.  Only <value> makes sense.");
      List& items = frame.container->as_list();
      // Checked before adding, so an array holds at most max_items items.
      if (items.size() >= limits.max_items)
        refuse("An array has more than " + std::to_string(limits.max_items) + " items.");
      items.emplace_back();
      start(child, items.back());  // `frame` may be gone after this
      continue;
    }
    if (!is_named(child, "member"))
      refuse("<struct> element has " + clip(std::string("<") + child.name() + ">", kQuoted) +
             " child.  Only <member> makes sense.");
    pugi::xml_node name, value;
    std::size_t elements = 0;
    // The children may come in any order. A second <name> or <value> is counted but not kept, so
    // the check below refuses it: two names give elements 2 but no value.
    for (pugi::xml_node c = first_element(child); c; c = next_element(c)) {
      ++elements;
      if (is_named(c, "name") && !name)
        name = c;
      else if (is_named(c, "value") && !value)
        value = c;
    }
    if (elements != 2 || !name || !value)
      refuse("<member> element has " + std::to_string(elements) +
             " children.  Only one <name> and one <value> make sense.");
    Mapping& members = frame.container->as_mapping();
    std::string key = leaf_text(name, "name");
    // A repeated key adds no entry, so it is let through even at the limit. members[key] gives its
    // existing slot, and start overwrites that value.
    if (members.size() >= limits.max_members && !members.contains(key))
      refuse("A struct has more than " + std::to_string(limits.max_members) + " members.");
    start(value, members[key]);  // `frame` may be gone after this
  }
}

// ---- the document --------------------------------------------------------------

bool has_nul_character(std::string_view body, pugi::xml_encoding encoding) {
  // The width of one code unit in the detected encoding; a NUL is a whole zero unit.
  std::size_t unit = 1;
  if (encoding == pugi::encoding_utf8 || encoding == pugi::encoding_latin1)
    return std::memchr(body.data(), 0, body.size()) != nullptr;
  if (encoding == pugi::encoding_utf16_le || encoding == pugi::encoding_utf16_be) unit = 2;
  if (encoding == pugi::encoding_utf32_le || encoding == pugi::encoding_utf32_be) unit = 4;
  // Only aligned units are tested; in UTF-16, "A" is 41 00, which is not a NUL, while 00 00 is.
  // Any trailing partial unit is not tested.
  for (std::size_t i = 0; i + unit <= body.size(); i += unit) {
    bool zero = true;
    for (std::size_t k = 0; k < unit; ++k) zero = zero && body[i + k] == '\0';
    if (zero) return true;
  }
  return false;
}

// Lowercases ASCII letters only, enough for encoding names.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A declared encoding must be one the parser has decoded the body from.
void check_encoding(const pugi::xml_node& declaration, pugi::xml_encoding used) {
  // A missing or empty encoding attribute leaves nothing to check.
  const std::string declared = lower(declaration.attribute("encoding").value());
  if (declared.empty()) return;
  const bool utf8 = declared == "utf-8" || declared == "utf8" || declared == "us-ascii" || declared == "ascii";
  const bool latin1 =
      declared == "iso-8859-1" || declared == "iso8859-1" || declared == "latin1" || declared == "latin-1";
  // Prefix matching admits the variants with a byte order, such as "utf-16le".
  const bool utf16 = declared.starts_with("utf-16") || declared.starts_with("utf16");
  const bool utf32 = declared.starts_with("utf-32") || declared.starts_with("utf32");
  const bool wide16 = used == pugi::encoding_utf16_le || used == pugi::encoding_utf16_be;
  const bool wide32 = used == pugi::encoding_utf32_le || used == pugi::encoding_utf32_be;
  // Also accepted: a declaration of UTF-8 or Latin-1 on a body that pugixml found to be UTF-16 or
  // UTF-32.
  if ((utf8 && used == pugi::encoding_utf8) || (latin1 && used == pugi::encoding_latin1) || (utf16 && wide16) ||
      (utf32 && wide32) || ((utf8 || latin1) && (wide16 || wide32)))
    return;  // (a byte order mark or the declaration's own bytes showed the width)
  // Any other name, and any mismatch such as "utf-16" declared over a UTF-8 body, is refused.
  refuse("The encoding " + quoted(declaration.attribute("encoding").value()) + " is not supported.");
}

}  // namespace

// When text must be cut, the cut moves back over UTF-8 continuation bytes (10xxxxxx), so a
// multibyte character is dropped whole. With max_bytes 2, "aé" cuts at 1 and gives "a...". The
// result can be up to max_bytes + 3 bytes.
std::string clip(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

MethodCall parse_call(std::string_view body, const CallLimits& limits) {
  pugi::xml_document doc;
  // Escapes are decoded here, not by the parser, so that an unknown entity is refused rather than kept.
  const unsigned options = pugi::parse_cdata | pugi::parse_eol | pugi::parse_declaration | pugi::parse_doctype |
                           pugi::parse_ws_pcdata_single | pugi::parse_embed_pcdata;
  // encoding_auto picks the encoding from a byte order mark or the declaration's pattern.
  // parse_eol turns CRLF and lone CR into LF. Comments and processing instructions are not kept,
  // so the walk below never sees them.
  pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size(), options, pugi::encoding_auto);
  if (!parsed)
    refuse(std::string("Call is not valid XML.  ") + parsed.description() + " (at byte " +
           std::to_string(parsed.offset) + ")");
  // Run after parsing because only then is the encoding, and so the unit width, known.
  if (has_nul_character(body, parsed.encoding)) refuse("Call is not valid XML.  It holds a NUL character.");

  pugi::xml_node root;
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    switch (n.type()) {
      case pugi::node_declaration:
        check_encoding(n, parsed.encoding);
        break;
      case pugi::node_doctype:
        // A doctype is refused outright, so no DTD can declare entities.
        refuse("Document type declarations are not accepted in a call.");
      case pugi::node_element:
        if (root) refuse("Call is not valid XML.  Junk after the document element.");
        root = n;
        break;
      case pugi::node_pcdata:
      case pugi::node_cdata:
        refuse("Call is not valid XML.  Text outside the document element.");
      default:
        break;
    }
  }
  if (!root) refuse("Call is not valid XML.  No document element.");
  if (!is_named(root, "methodCall"))
    refuse("XML-RPC call should be a <methodCall> element.  Instead, we have a " +
           clip(std::string("<") + root.name() + ">", kQuoted) + " element.");

  pugi::xml_node name, params;
  std::size_t elements = 0;
  // <methodName> and <params> may come in either order, each at most once. A second one of either
  // falls to the extraneous-children refusal.
  for (pugi::xml_node c = first_element(root); c; c = next_element(c)) {
    ++elements;
    if (is_named(c, "methodName") && !name)
      name = c;
    else if (is_named(c, "params") && !params)
      params = c;
    else
      refuse("<methodCall> has extraneous children, other than <methodName> and <params>.  Total child count = " +
             std::to_string(count_elements(root)));
  }
  if (!name) refuse("Expected <methodCall> to have child <methodName>");

  MethodCall call;
  // Passing false refuses control characters in the method name, other than tab, LF and CR.
  call.method = leaf_text(name, "methodName", false);
  // A call without <params> has no parameters, like one with an empty <params/>.
  if (!params) return call;
  for (pugi::xml_node param = first_element(params); param; param = next_element(param)) {
    if (!is_named(param, "param"))
      refuse("Expected element of type <param>, found " + clip(std::string("<") + param.name() + ">", kQuoted));
    // Checked before adding, so a call has at most max_params parameters.
    if (call.params.size() >= limits.max_params)
      refuse("A call has more than " + std::to_string(limits.max_params) + " parameters.");
    pugi::xml_node value = first_element(param);
    if (!value || next_element(value) || !is_named(value, "value"))
      refuse("Expected <param> to have 1 children, found " + std::to_string(count_elements(param)));
    // The slot is appended first, then filled in place by read_value.
    call.params.emplace_back();
    read_value(value, call.params.back(), limits);
  }
  return call;
}

// ---- answers -------------------------------------------------------------------

namespace {

// Texts read back exactly, a CR included; a character XML cannot carry (none
// comes from a call) is written as the visible text "#xHH".
void write_text(std::string& out, std::string_view text) { append_escaped_xml(out, text, true); }

// With fixed notation and no precision, to_chars gives the shortest digits that read back equal:
// 0.1 writes "0.1", and 1e20 writes "100000000000000000000".
void write_double(std::string& out, double d) {
  // Plain decimal notation (XML-RPC has no exponent), the shortest digits that read back the same.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  // The 512-byte buffer holds the longest fixed form of a double. On a conversion error, nothing
  // is appended.
  out.append(buf, ec == std::errc() ? end : buf);
}

void write_datetime(std::string& out, DateTime t) {
  using namespace std::chrono;
  // floor, not truncation, so a time before the epoch still gets its own day and a non-negative
  // time of day.
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  // The time of day, taken as microseconds by the divisions below.
  long long us = (t - days).count();
  char buf[64];
  // For 12:34:56.5, us is 45296500000: hour 45296500000/3600000000 = 12, minute 754 % 60 = 34,
  // second 45296 % 60 = 56.
  int n = std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), us / 3600000000LL,
                        us / 60000000LL % 60, us / 1000000LL % 60);
  // The fraction is written only when non-zero and always with six digits, so half a second writes
  // ".500000", which parse_datetime reads back.
  if (us % 1000000LL) n += std::snprintf(buf + n, sizeof buf - n, ".%06lld", us % 1000000LL);
  out.append(buf, static_cast<std::size_t>(n));
}

void write_base64(std::string& out, const std::string& data) {
  // The data sits on lines of its own between CRLFs; parse_base64 skips them.
  out += "\r\n";
  std::size_t line = 0;
  for (std::size_t i = 0; i < data.size(); i += 3) {
    // Up to three bytes fill the top 24 bits of the group; missing bytes count as zero.
    std::uint32_t group = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) group |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (i + 2 < data.size()) group |= static_cast<unsigned char>(data[i + 2]);
    out += kBase64[group >> 18 & 63];
    out += kBase64[group >> 12 & 63];
    // Missing bytes become '=': one byte gives two characters and "==", so "A" writes "QQ==".
    out += i + 1 < data.size() ? kBase64[group >> 6 & 63] : '=';
    out += i + 2 < data.size() ? kBase64[group & 63] : '=';
    // A line break follows every 76 characters (19 groups), but not after the last group, so the
    // closing CRLF is not doubled.
    if ((line += 4) == 76 && i + 3 < data.size()) {
      out += "\r\n";
      line = 0;
    }
  }
  out += "\r\n";
}

void write_scalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::None:
      out += "<nil/>";
      break;
    case Kind::Bool:
      out += v.as_bool() ? "<boolean>1</boolean>" : "<boolean>0</boolean>";
      break;
    case Kind::Int: {
      std::int64_t i = v.as_int();
      // Values in the 32-bit range are written as <i4>, and all others as <i8>, which parse_call
      // reads with 64-bit bounds.
      const bool narrow =
          i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max();
      out += narrow ? "<i4>" : "<i8>";
      out += std::to_string(i);
      out += narrow ? "</i4>" : "</i8>";
      break;
    }
    case Kind::Real:
      out += "<double>";
      write_double(out, v.as_real());
      out += "</double>";
      break;
    case Kind::Text:
      out += "<string>";
      write_text(out, v.as_text());
      out += "</string>";
      break;
    case Kind::DateTime:
      out += "<dateTime.iso8601>";
      write_datetime(out, v.as_datetime());
      out += "</dateTime.iso8601>";
      break;
    case Kind::Bytes:
      out += "<base64>";
      write_base64(out, v.as_bytes().data);
      out += "</base64>";
      break;
    default:  // time spans and elements travel in their string form
      out += "<string>";
      write_text(out, str(v));
      out += "</string>";
      break;
  }
}

// Writes the content of a <value> element, walking nested lists and mappings
// with an explicit stack.
void write_value(std::string& out, const Value& top) {
  // Frames point into `top`, which is not changed while writing, so the pointers stay valid; only
  // the vector holding the frames can move.
  struct Frame {
    const Value* container;
    std::size_t next;
  };
  std::vector<Frame> stack;
  // Opens a container and pushes its frame, or writes a scalar at once.
  auto start = [&](const Value& v) {
    if (v.is_list()) {
      out += "<array><data>\r\n";
      stack.push_back({&v, 0});
    } else if (v.is_mapping()) {
      out += "<struct>\r\n";
      stack.push_back({&v, 0});
    } else {
      write_scalar(out, v);
    }
  };
  // What follows an item once it is written: the end of its <value> (and <member>).
  auto finish_item = [&] {
    if (stack.empty()) return;
    // The kind of the enclosing container decides the closing: a list item closes its <value>, and
    // a struct item closes its <member> as well. With no enclosing container, write_response or
    // write_call closes the outer <value>.
    out += stack.back().container->is_list() ? "</value>\r\n" : "</value></member>\r\n";
  };

  // A scalar top is written whole by start; a container top is walked by the loop.
  start(top);
  if (top.is_list() || top.is_mapping()) {
    while (!stack.empty()) {
      Frame& f = stack.back();
      const Value& c = *f.container;
      if (c.is_list()) {
        const List& items = c.as_list();
        // At the end of a list, it is closed and popped, and then the item of the parent that held
        // it is closed.
        if (f.next == items.size()) {
          out += "</data></array>";
          stack.pop_back();
          finish_item();
          continue;
        }
        // f.next is advanced before start, since start may push a frame and move `f`.
        const Value& item = items[f.next++];
        out += "<value>";
        start(item);  // `f` may be gone after this
        // A container item is closed later, when its own frame pops. For the list [1], the output
        // is "<array><data>\r\n<value><i4>1</i4></value>\r\n</data></array>".
        if (!item.is_list() && !item.is_mapping()) finish_item();
      } else {
        const Mapping& members = c.as_mapping();
        if (f.next == members.size()) {
          out += "</struct>";
          stack.pop_back();
          finish_item();
          continue;
        }
        // Members are taken by position, in the mapping's own order.
        const MappingEntry& member = *(members.begin() + static_cast<std::ptrdiff_t>(f.next++));
        out += "<member><name>";
        write_text(out, member.key);
        out += "</name>\r\n<value>";
        start(member.value);  // `f` may be gone after this
        if (!member.value.is_list() && !member.value.is_mapping()) finish_item();
      }
    }
  }
}

// Shared by write_response and write_fault.
constexpr std::string_view kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodResponse>\r\n";

}  // namespace

// The result is written as the single parameter of the response.
std::string write_response(const Value& result) {
  std::string out(kHead);
  out += "<params>\r\n<param><value>";
  write_value(out, result);
  out += "</value></param>\r\n</params>\r\n</methodResponse>\r\n";
  return out;
}

// Always writes a <params> element, empty when there are no parameters. The method name is escaped
// like any other text.
std::string write_call(std::string_view method, const List& params) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodCall>\r\n<methodName>";
  write_text(out, method);
  out += "</methodName>\r\n<params>\r\n";
  for (const Value& p : params) {
    out += "<param><value>";
    write_value(out, p);
    out += "</value></param>\r\n";
  }
  out += "</params>\r\n</methodCall>\r\n";
  return out;
}

// The code is written as an <i4> whatever its value; the text is escaped like any other string.
std::string write_fault(int code, std::string_view text) {
  std::string out(kHead);
  out += "<fault>\r\n<value><struct>\r\n<member><name>faultCode</name>\r\n<value><i4>";
  out += std::to_string(code);
  out += "</i4></value></member>\r\n<member><name>faultString</name>\r\n<value><string>";
  write_text(out, text);
  out += "</string></value></member>\r\n</struct></value>\r\n</fault>\r\n</methodResponse>\r\n";
  return out;
}

}  // namespace relvo::wire
