/*
 * Implements Mapping, a list of key and value entries kept in insertion order that gains a hash
 * index once it holds kIndexFrom entries. Also implements Value, whose accessors check the kind
 * and throw ValueKindError for any other kind. The text forms (repr, str, quote, format_real and
 * the date-time and time-span forms) and type_name produce the forms and class names that Python
 * prints. Texts can be shared through a small per-thread cache of recent strings.
 */
#include "core/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>

#include "core/utf8.hpp"

namespace relvo {

// ---------------------------------------------------------------- Mapping

Mapping::Mapping() = default;
// Goes through set, so a key given twice keeps its first position and its last value.
Mapping::Mapping(std::initializer_list<std::pair<std::string, Value>> init) {
  for (const auto& [k, v] : init) set(k, v);
}
Mapping::Mapping(const Mapping&) = default;
Mapping::Mapping(Mapping&&) noexcept = default;
Mapping& Mapping::operator=(const Mapping&) = default;
Mapping& Mapping::operator=(Mapping&&) noexcept = default;
Mapping::~Mapping() = default;

bool Mapping::contains(std::string_view key) const { return position(key) != npos; }

namespace {
std::uint64_t key_hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
}  // namespace

// Without an index, keys are compared in order. With one, the key's hash selects candidate
// positions, and each candidate is confirmed by comparing the stored key.
std::size_t Mapping::position(std::string_view key) const {
  if (index_.empty()) {
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].key == key) return i;
    return npos;
  }
  return indexed_position(key, key_hash(key));
}

std::size_t Mapping::indexed_position(std::string_view key, std::uint64_t hash) const {
  return index_.find(hash, [&](std::size_t i) { return entries_[i].key == key; });
}

// room_for lets reserve size the index for a count not yet reached. When both that count and the
// entry count are below kIndexFrom, the index is dropped and lookups fall back to the linear scan.
// Otherwise the index is made anew and every entry's position is added with its hash.
void Mapping::rebuild_index(std::size_t room_for) {
  const std::size_t n = std::max(entries_.size(), room_for);
  if (n < kIndexFrom) {
    index_.clear();
    return;
  }
  index_.reset(n, 16);
  for (std::size_t i = 0; i < entries_.size(); ++i) index_.add(i, key_hash(entries_[i].key));
}

const Value* Mapping::find(std::string_view key) const {
  std::size_t i = position(key);
  return i == npos ? nullptr : &entries_[i].value;
}

Value* Mapping::find(std::string_view key) {
  std::size_t i = position(key);
  return i == npos ? nullptr : &entries_[i].value;
}

const Value& Mapping::at(std::string_view key) const {
  if (const Value* v = find(key)) return *v;
  throw std::out_of_range("KeyError: " + quote(key));
}

Value Mapping::get(std::string_view key) const {
  const Value* v = find(key);
  return v ? *v : Value();
}

// The returned reference points into entries_, so a later insertion or erase may invalidate it.
// Without an index, the insertion that brings the count to kIndexFrom builds the index over all
// entries, the new one included.
Value& Mapping::operator[](std::string_view key) {
  if (index_.empty()) {
    if (Value* v = find(key)) return *v;
    entries_.push_back(MappingEntry{std::string(key), Value()});
    if (entries_.size() >= kIndexFrom) rebuild_index();
    return entries_.back().value;
  }
  // The hash is computed once and serves both the lookup and the adding of the new position,
  // unless the index reports it is too full and is rebuilt instead.
  const std::uint64_t hash = key_hash(key);
  if (std::size_t i = indexed_position(key, hash); i != npos) return entries_[i].value;
  entries_.push_back(MappingEntry{std::string(key), Value()});
  if (index_.too_full_for(entries_.size())) rebuild_index();
  else index_.add(entries_.size() - 1, hash);
  return entries_.back().value;
}

void Mapping::set(std::string_view key, Value v) { (*this)[key] = std::move(v); }

bool Mapping::erase(std::string_view key) {
  std::size_t i = position(key);
  if (i == npos) return false;
  // The remaining entries keep their order; each one after i moves down by one.
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  if (!index_.empty()) rebuild_index();  // the positions after it have moved
  return true;
}

std::size_t Mapping::size() const { return entries_.size(); }

// Builds the index ahead only when n reaches kIndexFrom and the present index reports no room for
// n. Insertions up to n can then add to it without a rebuild.
void Mapping::reserve(std::size_t n) {
  entries_.reserve(n);
  if (n >= kIndexFrom && index_.too_full_for(n)) rebuild_index(n);
}
bool Mapping::empty() const { return entries_.empty(); }

std::vector<std::string> Mapping::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.key);
  return out;
}

Mapping::iterator Mapping::begin() { return entries_.begin(); }
Mapping::iterator Mapping::end() { return entries_.end(); }
Mapping::const_iterator Mapping::begin() const { return entries_.begin(); }
Mapping::const_iterator Mapping::end() const { return entries_.end(); }

// Order is ignored: each key here is looked up in the other, so {a: 1, b: 2} equals {b: 2, a: 1}.
// Keys are unique, so equal sizes plus every key found means the key sets match.
bool Mapping::operator==(const Mapping& other) const {
  if (size() != other.size()) return false;
  for (const auto& e : entries_) {
    const Value* o = other.find(e.key);
    if (!o || !(*o == e.value)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- Value

static_assert(sizeof(Value) <= 16, "a value stays two words");

const std::string& SharedText::empty() {
  static const std::string none;
  return none;
}

// Picks a slot from the low 8 bits of the text's hash, 256 slots per thread. If the slot already
// shares storage with this text, nothing changes. If it holds an equal string, this value takes
// the slot's copy so both share one string. Otherwise this text replaces the slot's and stays
// alive there. Empty texts are never cached.
void Value::share_recent_text() {
  if (!is_text()) return;
  // A small cache of recent texts, one per hash bucket; each holds its text alive.
  constexpr std::size_t kSize = 256;
  thread_local SharedText recent[kSize];
  SharedText& mine = std::get<SharedText>(v_);
  const std::string& s = mine.str();
  SharedText& slot = recent[std::hash<std::string_view>{}(s) & (kSize - 1)];
  if (slot.shares(mine)) return;
  if (s.empty()) return;
  if (slot.str() == s)
    mine = slot;
  else
    slot = mine;
}

// A null pointer leaves v_ as default-constructed, so it never becomes an element value.
Value::Value(DocNodePtr e) {
  if (e) v_ = Boxed<DocNodePtr>(std::move(e));
}

namespace {
// Names the actual type through type_name, so an element reports element_type_name's name.
[[noreturn]] void wrong_kind(const Value& v, const char* wanted) {
  throw ValueKindError(std::string("expected ") + wanted + ", got " + type_name(v));
}
}  // namespace

bool Value::as_bool() const {
  if (is_bool()) return std::get<bool>(v_);
  wrong_kind(*this, "bool");
}

// A bool reads as 1 or 0; any other kind throws.
std::int64_t Value::as_int() const {
  if (is_int()) return std::get<std::int64_t>(v_);
  if (is_bool()) return std::get<bool>(v_) ? 1 : 0;
  wrong_kind(*this, "int");
}

// An integer is widened to double, so 3 reads as 3.0.
double Value::as_real() const {
  if (is_real()) return std::get<double>(v_);
  if (is_integer()) return static_cast<double>(as_int());
  wrong_kind(*this, "float");
}

const std::string& Value::as_text() const {
  if (is_text()) return std::get<SharedText>(v_).str();
  wrong_kind(*this, "str");
}

DateTime Value::as_datetime() const {
  if (is_datetime()) return std::get<DateTime>(v_);
  wrong_kind(*this, "datetime");
}

TimeSpan Value::as_timespan() const {
  if (is_timespan()) return std::get<TimeSpan>(v_);
  wrong_kind(*this, "timedelta");
}

const Bytes& Value::as_bytes() const {
  if (is_bytes()) return std::get<Boxed<Bytes>>(v_).get();
  wrong_kind(*this, "bytes");
}

const List& Value::as_list() const {
  if (is_list()) return std::get<Boxed<List>>(v_).get();
  wrong_kind(*this, "list");
}

List& Value::as_list() {
  if (is_list()) return std::get<Boxed<List>>(v_).get();
  wrong_kind(*this, "list");
}

const Mapping& Value::as_mapping() const {
  if (is_mapping()) return std::get<Boxed<Mapping>>(v_).get();
  wrong_kind(*this, "dict");
}

Mapping& Value::as_mapping() {
  if (is_mapping()) return std::get<Boxed<Mapping>>(v_).get();
  wrong_kind(*this, "dict");
}

const DocNodePtr& Value::as_element() const {
  if (is_element()) return std::get<Boxed<DocNodePtr>>(v_).get();
  wrong_kind(*this, "element");
}

// Follows Python truthiness. None, false, zero, empty text, bytes, list or mapping and a zero time
// span are false; every date-time and every element is true.
bool Value::truthy() const {
  switch (kind()) {
    case Kind::None: return false;
    case Kind::Bool: return std::get<bool>(v_);
    case Kind::Int: return std::get<std::int64_t>(v_) != 0;
    case Kind::Real: return std::get<double>(v_) != 0.0;
    case Kind::Text: return !std::get<SharedText>(v_).str().empty();
    case Kind::DateTime: return true;
    case Kind::TimeSpan: return std::get<TimeSpan>(v_).count() != 0;
    case Kind::Bytes: return !std::get<Boxed<Bytes>>(v_).get().data.empty();
    case Kind::List: return !std::get<Boxed<List>>(v_).get().empty();
    case Kind::Mapping: return !std::get<Boxed<Mapping>>(v_).get().empty();
    case Kind::Element: return true;
  }
  return false;
}

// Numbers compare by value across kinds: if either side is real, both are compared as doubles, so
// 1 equals 1.0. Any other pair must have the same kind before the variants themselves are
// compared.
bool Value::operator==(const Value& other) const {
  if (is_number() && other.is_number()) {
    if (is_real() || other.is_real()) return as_real() == other.as_real();
    return as_int() == other.as_int();
  }
  if (kind() != other.kind()) return false;
  return v_ == other.v_;
}

// ---------------------------------------------------------------- text forms

std::string format_real(double d) {
  // Takes the shortest round-trip digits from to_chars in scientific form and rearranges them.
  // Exponents from -4 to 15 give fixed notation with at least one digit after the point; others
  // give d.ddde±XX with a signed exponent of at least two digits. So 0.0001 prints as 0.0001, 1e-5
  // as 1e-05 and 1e16 as 1e+16.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci is "[-]D[.DDD]e[+-]XX": split into sign, digits and decimal exponent.
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out;
  if (exp >= -5 + 1 && exp < 16) {
    // Fixed notation.
    if (exp >= 0) {
      // 150 arrives as digits 15 with exp 2: ip is padded to 150 and fp becomes 0, giving 150.0.
      // Digits 12345 with exp 2 give 123.45.
      std::string ip = digits.substr(0, std::min<std::size_t>(digits.size(), exp + 1));
      while (static_cast<int>(ip.size()) < exp + 1) ip += '0';
      std::string fp = digits.size() > static_cast<std::size_t>(exp + 1) ? digits.substr(exp + 1) : "0";
      out = ip + "." + fp;
    } else {
      // 0.05 has digits 5 and exp -2, which gives 0.05: one zero after the point, then the digits.
      out = "0." + std::string(-exp - 1, '0') + digits;
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += eb;
  }
  return neg ? "-" + out : out;
}

namespace {

// Code points that quote writes as escapes: C0 controls, DEL through U+00A0, the soft hyphen, the
// line and paragraph separators and the private use area U+E000 to U+F8FF.
bool printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return false;
  if (cp == 0x2028 || cp == 0x2029 || (cp >= 0xE000 && cp <= 0xF8FF)) return false;
  return true;
}

}  // namespace

// Uses double quotes only when the text holds a single quote and no double quote; otherwise it
// uses single quotes and escapes any single quote inside. So it's becomes "it's". An invalid byte
// is escaped on its own as \xNN, so a followed by byte 80 gives 'a\x80'.
std::string quote(std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  char q = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out += q;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = utf8_sequence(s, i, cp);
    char buf[16];
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    if (cp == '\\' || cp == static_cast<char32_t>(q)) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (!printable(cp)) {
      if (cp < 0x100) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      else if (cp < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += q;
  return out;
}

namespace {

struct Civil {
  int y, mo, d, h, mi, s, us;
};

// Flooring to whole days keeps the time of day non-negative before the epoch, so one microsecond
// before it comes out as 23:59:59.999999 of the previous day. The count of rest is taken as
// microseconds.
Civil civil(DateTime t) {
  using namespace std::chrono;
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  auto rest = t - days;
  auto us = rest.count();
  Civil c{};
  c.y = static_cast<int>(ymd.year());
  c.mo = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.d = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.h = static_cast<int>(us / 3600000000LL);
  c.mi = static_cast<int>(us / 60000000LL % 60);
  c.s = static_cast<int>(us / 1000000LL % 60);
  c.us = static_cast<int>(us % 1000000LL);
  return c;
}

}  // namespace

// Microseconds appear only when they are non-zero, always as six digits.
std::string format_datetime_str(DateTime t) {
  Civil c = civil(t);
  char buf[64];
  if (c.us)
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d", c.y, c.mo, c.d, c.h, c.mi, c.s, c.us);
  else
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.y, c.mo, c.d, c.h, c.mi, c.s);
  return buf;
}

std::string format_timespan_str(TimeSpan t) {
  // Days may be negative; the rest is always a positive time of day.
  long long us = t.count();
  long long day_us = 86400LL * 1000000LL;
  // Division rounds down. For -1 microsecond, days is -1 and rest is 86399999999, printed as -1
  // day, 23:59:59.999999.
  long long days = us >= 0 ? us / day_us : -((-us + day_us - 1) / day_us);
  long long rest = us - days * day_us;
  char buf[96];
  std::string out;
  if (days != 0) {
    std::snprintf(buf, sizeof buf, "%lld day%s, ", days, (days == 1 || days == -1) ? "" : "s");
    out += buf;
  }
  long long secs = rest / 1000000LL;
  long long frac = rest % 1000000LL;
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", secs / 3600, secs / 60 % 60, secs % 60);
  out += buf;
  if (frac) {
    std::snprintf(buf, sizeof buf, ".%06lld", frac);
    out += buf;
  }
  return out;
}

namespace {

// Trailing zero fields are left out. Seconds appear when seconds or microseconds are non-zero, and
// microseconds only when non-zero, so a time of exactly noon ends in 12, 0).
std::string datetime_repr(DateTime t) {
  Civil c = civil(t);
  std::string out = "datetime.datetime(" + std::to_string(c.y) + ", " + std::to_string(c.mo) + ", " +
                    std::to_string(c.d) + ", " + std::to_string(c.h) + ", " + std::to_string(c.mi);
  if (c.s || c.us) out += ", " + std::to_string(c.s);
  if (c.us) out += ", " + std::to_string(c.us);
  return out + ")";
}

// Names only the non-zero fields, so a zero span gives datetime.timedelta() and -1 microsecond
// gives days=-1, seconds=86399, microseconds=999999.
std::string timespan_repr(TimeSpan t) {
  long long us = t.count();
  long long day_us = 86400LL * 1000000LL;
  long long days = us >= 0 ? us / day_us : -((-us + day_us - 1) / day_us);
  long long rest = us - days * day_us;
  std::vector<std::string> parts;
  if (days) parts.push_back("days=" + std::to_string(days));
  if (rest / 1000000LL) parts.push_back("seconds=" + std::to_string(rest / 1000000LL));
  if (rest % 1000000LL) parts.push_back("microseconds=" + std::to_string(rest % 1000000LL));
  std::string out = "datetime.timedelta(";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out + ")";
}

// Picks the quote as quote does, but with no UTF-8 decoding: every byte outside printable ASCII
// becomes \xNN.
std::string bytes_repr(const Bytes& b) {
  const std::string& s = b.data;
  bool has_single = s.find('\'') != std::string::npos;
  bool has_double = s.find('"') != std::string::npos;
  char q = (has_single && !has_double) ? '"' : '\'';
  std::string out = "b";
  out += q;
  for (unsigned char c : s) {
    char buf[8];
    if (c == '\\' || c == static_cast<unsigned char>(q)) { out += '\\'; out += static_cast<char>(c); }
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c >= 0x7F) { std::snprintf(buf, sizeof buf, "\\x%02x", c); out += buf; }
    else out += static_cast<char>(c);
  }
  out += q;
  return out;
}

}  // namespace

// Recurses into lists and mappings; mapping keys are quoted as texts and entries come in insertion
// order.
std::string repr(const Value& v) {
  switch (v.kind()) {
    case Kind::None: return "None";
    case Kind::Bool: return v.as_bool() ? "True" : "False";
    case Kind::Int: return std::to_string(v.as_int());
    case Kind::Real: return format_real(v.as_real());
    case Kind::Text: return quote(v.as_text());
    case Kind::DateTime: return datetime_repr(v.as_datetime());
    case Kind::TimeSpan: return timespan_repr(v.as_timespan());
    case Kind::Bytes: return bytes_repr(v.as_bytes());
    case Kind::List: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : v.as_list()) {
        if (!first) out += ", ";
        first = false;
        out += repr(item);
      }
      return out + "]";
    }
    case Kind::Mapping: {
      std::string out = "{";
      bool first = true;
      for (const auto& e : v.as_mapping()) {
        if (!first) out += ", ";
        first = false;
        out += quote(e.key) + ": " + repr(e.value);
      }
      return out + "}";
    }
    case Kind::Element: return element_text_form(*v.as_element());
  }
  return "";
}

// Differs from repr only for texts, which come out raw, and for date-times and time spans.
// Everything else, including the items inside a list, prints as its repr.
std::string str(const Value& v) {
  switch (v.kind()) {
    case Kind::Text: return v.as_text();
    case Kind::DateTime: return format_datetime_str(v.as_datetime());
    case Kind::TimeSpan: return format_timespan_str(v.as_timespan());
    default: return repr(v);
  }
}

// The overload that takes a value asks element_type_name for elements; this one gives the generic
// object class name for them.
std::string type_name(Kind k) {
  switch (k) {
    case Kind::None: return "<class 'NoneType'>";
    case Kind::Bool: return "<class 'bool'>";
    case Kind::Int: return "<class 'int'>";
    case Kind::Real: return "<class 'float'>";
    case Kind::Text: return "<class 'str'>";
    case Kind::DateTime: return "<class 'datetime.datetime'>";
    case Kind::TimeSpan: return "<class 'datetime.timedelta'>";
    case Kind::Bytes: return "<class 'bytes'>";
    case Kind::List: return "<class 'list'>";
    case Kind::Mapping: return "<class 'dict'>";
    case Kind::Element: return "<class 'object'>";
  }
  return "<class 'object'>";
}

std::string type_name(const Value& v) {
  if (v.is_element()) return element_type_name(*v.as_element());
  return type_name(v.kind());
}

std::string kind_word(Kind k) {
  switch (k) {
    case Kind::None: return "nil";
    case Kind::Bool: return "boolean";
    case Kind::Int: return "integer";
    case Kind::Real: return "real number";
    case Kind::Text: return "text";
    case Kind::DateTime: return "date-time";
    case Kind::TimeSpan: return "time span";
    case Kind::Bytes: return "bytes";
    case Kind::List: return "list";
    case Kind::Mapping: return "mapping";
    case Kind::Element: return "report element";
  }
  return "report element";
}

// Adds the article: nil and bytes take none, integer takes an, and every other kind takes a, as in
// a text or a report element.
std::string a_kind_word(const Value& v) {
  switch (v.kind()) {
    case Kind::None: return "nil";
    case Kind::Bytes: return "bytes";
    case Kind::Int: return "an integer";
    default: return "a " + kind_word(v.kind());
  }
}

}  // namespace relvo
