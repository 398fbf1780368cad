// FieldStore: the named values of one element (its fields and its XML
// attributes), kept without copying the names into every element.
//
// Names are interned: one text per distinct name for the whole process. The
// ordered list of names an element has is a Shape, shared by every element
// that gave the same names in the same order; an element holds a pointer to
// its shape and only its values. Elements of one class build the same shape
// in their constructor, so a class costs its names once, not per element.
//
// A name may be declared with a default value: the element then stores
// nothing for it until it is given another value (a constant text, none,
// false, an empty list or mapping). A name may also be declared as a child
// element of a given class that is made on first use: reading it through
// the store's ordinary (mutable) lookups makes it, and only writers that
// read the tree (peek) see the class's shared default instance instead.
// Either way the name has its place from the declaration on, like an
// assigned one.
//
// The store is not safe for concurrent use of one element; shapes are
// shared and safe to build from several threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"
#include "core/tree_memory.hpp"

namespace relvo {

// The one interned copy of a name.
const std::string* intern_name(std::string_view name);

// How a child element that exists only once used is made, and the shared
// default instance that writers read while it does not exist.
struct ChildMaker {
  DocNodePtr (*make)();
  const Value& (*prototype)();
};

// The shared default instance made by `make`, kept for the life of the
// process.
inline Value make_prototype(DocNodePtr (*make)()) {
  KeptForGood kept;
  return Value(make());
}

// The maker of default-constructed T.
template <class T>
const ChildMaker* child_maker() {
  static const ChildMaker maker{
      [] { return DocNodePtr(make_element<T>()); },
      []() -> const Value& {
        static const Value proto = make_prototype(child_maker<T>()->make);
        return proto;
      }};
  return &maker;
}

class Shape;

// A name of a store with the value it reads as (a default or a child's
// prototype when the element stores nothing for it).
struct StoreEntry {
  const std::string& key;
  const Value& value;
};

class FieldStore {
 public:
  // Names live in two spaces: fields and attributes.
  enum Space : std::uint8_t { Field = 0, Attr = 1 };

  FieldStore();
  ~FieldStore();
  FieldStore(const FieldStore&) = delete;
  FieldStore& operator=(const FieldStore&) = delete;

  bool contains(std::string_view name, Space space) const { return slot_of(name, space) >= 0; }
  // The stored value, made when it is a default or a child not made yet;
  // null when the store has no such name. Pointers stay valid until another
  // name of this store is assigned or made.
  Value* find(std::string_view name, Space space);
  // The value as it reads, never making anything: a default, or the shared
  // prototype of a child not made yet. Read only.
  const Value* peek(std::string_view name, Space space) const;
  // The value as it reads, making only a child not made yet (which a reader
  // could change through its pointer). Null when the store has no such name.
  const Value* read(std::string_view name, Space space);
  // Assigns; a new name takes the next place.
  void set(std::string_view name, Space space, Value v);
  // Declares a name that reads as `dflt` until assigned (a name already
  // there is assigned instead).
  void declare(std::string_view name, Space space, Value dflt);
  // Declares a child element made on first use (a name already there is
  // assigned a new child instead).
  void declare_child(std::string_view name, const ChildMaker* maker);

  // Names of one space in order, with their values as they read (peek).
  std::size_t count(Space space) const;
  StoreEntry entry(std::size_t i, Space space) const;  // i < count(space)
  std::vector<std::string> keys(Space space) const;

  // Gives back the unused room of the stored lists.
  void shrink_lists();
  // Moves every stored value out (for releasing trees without recursion).
  void take_values(std::vector<Value>& out);

  // The element's tag, kept with the names (an interned text; null: none given).
  const std::string* tag() const;
  void set_tag(const std::string* tag);

  // Spare bits for the owner's flags.
  bool flag(unsigned bit) const { return (bits_ >> (kTracked + bit)) & 1u; }
  void set_flag(unsigned bit, bool on);
  static constexpr unsigned kFlags = 4;

 private:
  static constexpr unsigned kTracked = 64 - kFlags;  // slots whose presence is tracked
  int slot_of(std::string_view name, Space space) const;
  bool present(std::size_t slot) const;
  std::size_t position(std::size_t slot) const;  // in values_, of a present slot
  std::size_t stored() const;                    // number of stored values
  Value& insert(std::size_t slot, Value v);      // makes a slot present
  Value& materialize(std::size_t slot);
  void grow_shape(const Shape* next);
  Value* values() const;

  const Shape* shape_;
  // The present values in slot order, in a block with room for exactly as
  // many (see room_for): no capacity is kept.
  void* block_ = nullptr;
  // Bit i < kTracked: slot i stores a value. Slots from kTracked on always do.
  // The top kFlags bits are the owner's flags.
  std::uint64_t bits_ = 0;
};

}  // namespace relvo
