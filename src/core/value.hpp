// The value model shared by requests, validation and report elements.
//
// A Value is what travels in a request and what an element field holds: none,
// boolean, integer, real number, text, date-time, time span, bytes, list,
// insertion-ordered mapping, or a report element. Its string form (str) and
// text form (repr) follow the conventions our clients print values with:
// "None", "True", 1.0, 'text', ['a', 1], {'k': 1}.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/position_table.hpp"
#include "core/tree_memory.hpp"

namespace relvo {

class DocNode;
using DocNodePtr = std::shared_ptr<DocNode>;

class Value;
using List = std::vector<Value>;

// A wall-clock reading without time zone, microsecond precision.
using DateTime = std::chrono::sys_time<std::chrono::microseconds>;
using TimeSpan = std::chrono::microseconds;

struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// Raised when a value is read as a kind it does not hold.
class ValueKindError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MappingEntry;

// Named values in insertion order. Assigning an existing key keeps its place.
// Lookups and inserts cost O(1) on average whatever the size: beyond a few
// entries an open-addressing index of entry positions is kept beside the
// order. Keys must not be changed through the iterators.
class Mapping {
 public:
  Mapping();
  Mapping(std::initializer_list<std::pair<std::string, Value>> init);
  Mapping(const Mapping&);
  Mapping(Mapping&&) noexcept;
  Mapping& operator=(const Mapping&);
  Mapping& operator=(Mapping&&) noexcept;
  ~Mapping();

  bool contains(std::string_view key) const;
  // Null when the key is absent ("given" means present, even when none).
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Throws std::out_of_range when absent.
  const Value& at(std::string_view key) const;
  // The value, or none when absent.
  Value get(std::string_view key) const;
  Value& operator[](std::string_view key);  // inserts none when absent
  void set(std::string_view key, Value v);
  bool erase(std::string_view key);

  std::size_t size() const;
  bool empty() const;
  // Makes room for `n` entries, so that filling up to that size moves nothing.
  void reserve(std::size_t n);
  std::vector<std::string> keys() const;

  using iterator = std::vector<MappingEntry>::iterator;
  using const_iterator = std::vector<MappingEntry>::const_iterator;
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  bool operator==(const Mapping& other) const;  // same entries, order ignored

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  // Below this many entries a plain scan beats hashing, and no index is kept.
  static constexpr std::size_t kIndexFrom = 8;

  std::size_t position(std::string_view key) const;  // of the key's entry, or npos
  std::size_t indexed_position(std::string_view key, std::uint64_t hash) const;
  void rebuild_index(std::size_t room_for = 0);

  std::vector<MappingEntry> entries_;
  PositionTable index_;  // of the entries' positions; empty while the mapping is small
};

enum class Kind { None, Bool, Int, Real, Text, DateTime, TimeSpan, Bytes, List, Mapping, Element };

// A text that copies share: one immutable string, counted. Keeps values small.
class SharedText {
 public:
  SharedText() = default;
  explicit SharedText(std::string s) : rep_(s.empty() ? nullptr : make(std::move(s))) {}
  SharedText(const SharedText& o) noexcept : rep_(o.rep_) {
    if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedText(SharedText&& o) noexcept : rep_(std::exchange(o.rep_, nullptr)) {}
  SharedText& operator=(const SharedText& o) noexcept {
    SharedText(o).swap(*this);
    return *this;
  }
  SharedText& operator=(SharedText&& o) noexcept {
    SharedText(std::move(o)).swap(*this);
    return *this;
  }
  ~SharedText() {
    if (rep_ && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      rep_->~Rep();
      tree_release(rep_, sizeof(Rep));
    }
  }
  void swap(SharedText& o) noexcept { std::swap(rep_, o.rep_); }

  const std::string& str() const { return rep_ ? rep_->s : empty(); }
  bool shares(const SharedText& o) const { return rep_ == o.rep_; }
  bool operator==(const SharedText& o) const { return rep_ == o.rep_ || str() == o.str(); }

 private:
  struct Rep {
    std::atomic<std::uint32_t> refs;
    std::string s;
  };
  static const std::string& empty();
  static Rep* make(std::string s) { return new (tree_allocate(sizeof(Rep))) Rep{{1}, std::move(s)}; }
  Rep* rep_ = nullptr;
};

// A value held by pointer (so that a value stays small), copied deeply: a
// copy of a box holding an element shares the element, as any copy of an
// element value does. A box left empty by a move reads as a default T.
template <class T>
class Boxed {
 public:
  Boxed() = default;
  explicit Boxed(T v) : p_(make(std::move(v))) {}
  Boxed(const Boxed& o) : p_(o.p_ ? make(*o.p_) : nullptr) {}
  Boxed(Boxed&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Boxed& operator=(const Boxed& o) {
    if (this != &o) Boxed(o).swap(*this);
    return *this;
  }
  Boxed& operator=(Boxed&& o) noexcept {
    Boxed(std::move(o)).swap(*this);
    return *this;
  }
  ~Boxed() {
    if (p_) {
      p_->~T();
      tree_release(p_, sizeof(T));
    }
  }
  void swap(Boxed& o) noexcept { std::swap(p_, o.p_); }
  const T& get() const {
    static const T none{};
    return p_ ? *p_ : none;
  }
  T& get() {
    if (!p_) p_ = make(T{});
    return *p_;
  }
  bool operator==(const Boxed& o) const { return get() == o.get(); }

 private:
  template <class U>
  static T* make(U&& v) {
    void* room = tree_allocate(sizeof(T));
    try {
      return new (room) T(std::forward<U>(v));
    } catch (...) {
      tree_release(room, sizeof(T));
      throw;
    }
  }
  T* p_ = nullptr;
};

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, SharedText, DateTime, TimeSpan,
                               Boxed<Bytes>, Boxed<List>, Boxed<Mapping>, Boxed<DocNodePtr>>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::monostate) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(SharedText(std::string(s))) {}
  Value(std::string s) : v_(SharedText(std::move(s))) {}
  Value(std::string_view s) : v_(SharedText(std::string(s))) {}
  Value(DateTime t) : v_(t) {}
  Value(TimeSpan t) : v_(t) {}
  Value(Bytes b) : v_(Boxed<Bytes>(std::move(b))) {}
  Value(List l) : v_(Boxed<List>(std::move(l))) {}
  Value(Mapping m) : v_(Boxed<Mapping>(std::move(m))) {}
  Value(DocNodePtr e);
  template <class T>
    requires std::is_base_of_v<DocNode, T>
  Value(std::shared_ptr<T> e) : Value(DocNodePtr(std::move(e))) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_none() const { return kind() == Kind::None; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }        // strictly an integer
  bool is_integer() const { return is_int() || is_bool(); }  // a boolean is an integer
  bool is_real() const { return kind() == Kind::Real; }
  bool is_number() const { return is_integer() || is_real(); }
  bool is_text() const { return kind() == Kind::Text; }
  bool is_datetime() const { return kind() == Kind::DateTime; }
  bool is_timespan() const { return kind() == Kind::TimeSpan; }
  bool is_bytes() const { return kind() == Kind::Bytes; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_mapping() const { return kind() == Kind::Mapping; }
  bool is_element() const { return kind() == Kind::Element; }

  bool as_bool() const;
  std::int64_t as_int() const;  // integer or boolean
  double as_real() const;       // any number
  const std::string& as_text() const;
  DateTime as_datetime() const;
  TimeSpan as_timespan() const;
  const Bytes& as_bytes() const;
  const List& as_list() const;
  List& as_list();
  const Mapping& as_mapping() const;
  Mapping& as_mapping();
  const DocNodePtr& as_element() const;
  // The element downcast to T, or null when the value is no element of that class.
  template <class T>
  std::shared_ptr<T> element_as() const {
    if (!is_element()) return nullptr;
    return std::dynamic_pointer_cast<T>(std::get<Boxed<DocNodePtr>>(v_).get());
  }

  // Truth value: none, false, 0, 0.0, "" and empty containers are false.
  bool truthy() const;

  // Equality as our clients compare: 1 == True == 1.0, "1" != 1.
  bool operator==(const Value& other) const;

  const Storage& storage() const { return v_; }

  // A text shares the string of an equal text stored a short while before
  // (in this thread), so that words stored over and over are kept once.
  // Other values are left as they are.
  void share_recent_text();

 private:
  Storage v_;
};

struct MappingEntry {
  std::string key;
  Value value;
};

// String form: what the value gives when turned into text.
std::string str(const Value& v);
// Text form: the printed form, texts quoted and escaped.
std::string repr(const Value& v);
// A text between quotes, escaped (single quotes unless it holds ' and no ").
std::string quote(std::string_view s);
// The name of the value's type as messages show it, e.g. "<class 'int'>".
std::string type_name(const Value& v);
std::string type_name(Kind k);
// The kind of a value in plain words, as help texts and the server's own
// faults name types: "text", "integer", "mapping", "nil" ...
std::string kind_word(Kind k);
// The same with its article, for messages: "a text", "an integer", "nil".
std::string a_kind_word(const Value& v);
// A real number in shortest round-trip form, ".0" for whole numbers.
std::string format_real(double d);
// Python-like forms of time values: "2026-12-14 12:00:05.200000", "0:00:05".
std::string format_datetime_str(DateTime t);
std::string format_timespan_str(TimeSpan t);

// Elements give their own forms; defined with the element base.
std::string element_text_form(const DocNode& e);
std::string element_type_name(const DocNode& e);

}  // namespace relvo
