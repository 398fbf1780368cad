/*
 * Implements FieldStore: a process-wide table of interned names, shared Shapes that list an
 * element's names in order, and a compact per-element block of values. Shapes form a tree of
 * transitions from one tagged root, and each edge adds one slot, so stores that give the same
 * names in the same order reach the same shape. A store keeps only its present values, in slot
 * order. `bits_` marks which of the first kTracked slots are present and keeps the owner's flags
 * in its top bits. Declared defaults and children occupy a slot but store nothing until they are
 * assigned or made, unless their slot index is kTracked or more.
 */
#include "toplevel/field_store.hpp"

#include "core/tree_memory.hpp"

#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

namespace relvo {

// ---------------------------------------------------------------- interned names

namespace {

// One lock guards the set across threads. Nodes of an unordered_set keep their address through
// rehashing, so pointers to its strings stay valid.
struct NameTable {
  std::mutex lock;
  std::unordered_set<std::string> names;  // nodes never move: pointers stay valid
};

NameTable& name_table() {
  static NameTable* table = new NameTable;  // never destroyed: elements may outlive static destruction
  return *table;
}

// Same kind and same value: a default is only left unstored for such a value,
// so that reading it back gives exactly what was assigned (1 is not True).
bool same_value(const Value& a, const Value& b) { return a.kind() == b.kind() && a == b; }

}  // namespace

// Equal texts always give the same pointer, which lets root() key its map by pointer.
const std::string* intern_name(std::string_view name) {
  NameTable& t = name_table();
  std::lock_guard<std::mutex> guard(t.lock);
  return &*t.names.emplace(name).first;
}

// ---------------------------------------------------------------- shapes

class Shape {
 public:
  // Plain slots are stored on assignment. A Default slot reads `dflt` until it is given another
  // value. A Child slot is built by `maker` when it is first read through a mutable lookup.
  enum class SlotKind : std::uint8_t { Plain, Default, Child };
  struct Slot {
    const std::string* name;
    FieldStore::Space space;
    SlotKind kind;
    Value dflt;                // of a Default slot
    const ChildMaker* maker;   // of a Child slot
  };

  static const Shape* empty() {
    static const Shape* root = new Shape;  // never destroyed, like every shape
    return root;
  }

  // The shape with no names for elements of the given tag (null: no tag).
  static const Shape* root(const std::string* tag) {
    if (!tag) return empty();
    static std::mutex lock;
    static auto* roots = new std::unordered_map<const std::string*, const Shape*>;  // never destroyed
    std::lock_guard<std::mutex> guard(lock);
    const Shape*& r = (*roots)[tag];
    if (!r) {
      auto* made = new Shape;
      made->tag_ = tag;
      r = made;
    }
    return r;
  }

  const std::string* tag() const { return tag_; }
  // The shape with the same names in the same order, for another tag.
  const Shape* retagged(const std::string* tag) const {
    // Replays every slot onto the new root through with(). Slot indexes stay the same, so the
    // owner's presence bits and value block still fit the new shape.
    const Shape* s = root(tag);
    for (const Slot& slot : slots_) s = s->with(*slot.name, slot.space, slot.kind, &slot.dflt, slot.maker);
    return s;
  }

  std::size_t size() const { return slots_.size(); }
  const Slot& slot(std::size_t i) const { return slots_[i]; }
  const std::vector<std::uint32_t>& in_space(FieldStore::Space s) const { return by_space_[s]; }

  // Returns the slot index, or -1 when the name is absent. Small shapes scan only the slots of the
  // asked space, comparing sizes before bytes.
  int find(std::string_view name, FieldStore::Space space) const {
    if (lookup_) {
      auto it = lookup_[space].find(name);
      return it == lookup_[space].end() ? -1 : static_cast<int>(it->second);
    }
    for (std::uint32_t i : by_space_[space]) {
      const std::string& n = *slots_[i].name;
      if (n.size() == name.size() && std::memcmp(n.data(), name.data(), name.size()) == 0)
        return static_cast<int>(i);
    }
    return -1;
  }

  // The shape with one more slot; the same one for the same addition.
  const Shape* with(std::string_view name, FieldStore::Space space, SlotKind kind, const Value* dflt,
                    const ChildMaker* maker) const {
    // A single static lock serves every shape, because `edges_` is mutable and shapes are shared
    // between threads.
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    // An existing edge is reused when its last slot matches in every part. For a Default slot the
    // default must also match in kind, so declaring "x" as false and as 0 leads to two different
    // shapes.
    for (const auto& e : edges_) {
      const Slot& s = e->slots_.back();
      if (s.space == space && s.kind == kind && *s.name == name && s.maker == maker &&
          (kind != SlotKind::Default || same_value(s.dflt, *dflt)))
        return e.get();
    }
    auto next = std::unique_ptr<Shape>(new Shape);
    next->tag_ = tag_;
    next->slots_ = slots_;
    next->slots_.push_back(Slot{intern_name(name), space, kind, dflt ? *dflt : Value(), maker});
    next->by_space_[0] = by_space_[0];
    next->by_space_[1] = by_space_[1];
    // The new slot's index is the old slot count.
    next->by_space_[space].push_back(static_cast<std::uint32_t>(slots_.size()));
    // Beyond kLinear slots a hash table per space replaces the scan. Its string_view keys point at
    // interned names, which are never freed.
    if (next->slots_.size() > kLinear) {
      next->lookup_ = std::make_unique<std::unordered_map<std::string_view, std::uint32_t>[]>(2);
      for (std::uint32_t i = 0; i < next->slots_.size(); ++i)
        next->lookup_[next->slots_[i].space].emplace(*next->slots_[i].name, i);
    }
    edges_.push_back(std::move(next));
    return edges_.back().get();
  }

 private:
  // Up to this many slots a scan finds a name; beyond, a table does.
  static constexpr std::size_t kLinear = 24;

  Shape() = default;
  const std::string* tag_ = nullptr;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> by_space_[2];
  std::unique_ptr<std::unordered_map<std::string_view, std::uint32_t>[]> lookup_;
  mutable std::vector<std::unique_ptr<Shape>> edges_;
};

// ---------------------------------------------------------------- the value block

namespace {

// The room of a block holding n values: exactly n for the usual elements,
// whose values are set one by one and then seldom change; in steps of 8
// beyond, for the few that take many names.
std::size_t room_for(std::size_t n) { return n <= 16 ? n : (n + 7) & ~std::size_t{7}; }

// A block of zero values is null and costs no allocation.
Value* new_block(std::size_t n) {
  return n ? static_cast<Value*>(tree_allocate(room_for(n) * sizeof(Value))) : nullptr;
}

// The caller must pass the same count the block was made for, so that room_for gives back the same
// size.
void release_block(Value* block, std::size_t n) {
  if (block) tree_release(block, room_for(n) * sizeof(Value));
}

}  // namespace

FieldStore::FieldStore() : shape_(Shape::empty()) {}

// Values were made with placement new, so each one is destroyed by hand before the raw block is
// freed.
FieldStore::~FieldStore() {
  const std::size_t n = stored();
  Value* v = values();
  for (std::size_t i = 0; i < n; ++i) v[i].~Value();
  release_block(v, n);
}

Value* FieldStore::values() const { return static_cast<Value*>(block_); }

// Slots from kTracked on have no bit and are always stored.
bool FieldStore::present(std::size_t slot) const { return slot >= kTracked || ((bits_ >> slot) & 1u); }

// Counts the present tracked slots below `slot`. Example: bits 0b1011 (slots 0, 1 and 3 present)
// put slot 3 at popcount(0b011) = 2. Untracked slots follow all the present tracked ones in order.
std::size_t FieldStore::position(std::size_t slot) const {
  constexpr std::uint64_t tracked = (std::uint64_t{1} << kTracked) - 1;
  if (slot >= kTracked) return static_cast<std::size_t>(std::popcount(bits_ & tracked)) + (slot - kTracked);
  return static_cast<std::size_t>(std::popcount(bits_ & tracked & ((std::uint64_t{1} << slot) - 1)));
}

std::size_t FieldStore::stored() const {
  constexpr std::uint64_t tracked = (std::uint64_t{1} << kTracked) - 1;
  const std::size_t beyond = shape_->size() > kTracked ? shape_->size() - kTracked : 0;
  return static_cast<std::size_t>(std::popcount(bits_ & tracked)) + beyond;
}

Value& FieldStore::insert(std::size_t slot, Value v) {
  // `stored()` counts a slot from kTracked on once the shape has it: such a
  // slot is appended, and the count before it is one less.
  const std::size_t count = slot >= kTracked ? stored() - 1 : stored();
  Value* vals = values();
  // The block is only reallocated when its room changes. Up to 16 values that is every insert;
  // beyond that it happens when a multiple of 8 is crossed, e.g. 24 to 25 values grows the room
  // from 24 to 32, while 20 to 21 reuses the 24.
  if (room_for(count + 1) != room_for(count)) {
    Value* next = new_block(count + 1);
    for (std::size_t i = 0; i < count; ++i) {
      new (next + i) Value(std::move(vals[i]));
      vals[i].~Value();
    }
    release_block(vals, count);
    block_ = next;
    vals = next;
  }
  const std::size_t pos = position(slot);
  if (pos == count) {
    new (vals + count) Value(std::move(v));
  } else {
    // The cell at `count` is raw memory and must be move-constructed. The cells below it already
    // hold values and are moved up by assignment.
    new (vals + count) Value(std::move(vals[count - 1]));
    for (std::size_t i = count - 1; i > pos; --i) vals[i] = std::move(vals[i - 1]);
    vals[pos] = std::move(v);
  }
  // Only tracked slots need their bit set; untracked ones count as present by position.
  if (slot < kTracked) bits_ |= std::uint64_t{1} << slot;
  return vals[pos];
}

// Stores a copy of the default, or a freshly made child, so the caller gets a value it can change.
Value& FieldStore::materialize(std::size_t slot) {
  if (present(slot)) return values()[position(slot)];
  const Shape::Slot& s = shape_->slot(slot);
  if (s.kind == Shape::SlotKind::Child) return insert(slot, s.maker->make());
  return insert(slot, s.dflt);
}

int FieldStore::slot_of(std::string_view name, Space space) const { return shape_->find(name, space); }

Value* FieldStore::find(std::string_view name, Space space) {
  const int s = slot_of(name, space);
  return s < 0 ? nullptr : &materialize(static_cast<std::size_t>(s));
}

const Value* FieldStore::peek(std::string_view name, Space space) const {
  const int s = slot_of(name, space);
  if (s < 0) return nullptr;
  const auto slot = static_cast<std::size_t>(s);
  if (present(slot)) return &values()[position(slot)];
  const Shape::Slot& d = shape_->slot(slot);
  return d.kind == Shape::SlotKind::Child ? &d.maker->prototype() : &d.dflt;
}

// A default is returned by pointer into the shared shape rather than copied. Only a child is made,
// because a caller could change it through the pointer.
const Value* FieldStore::read(std::string_view name, Space space) {
  const int s = slot_of(name, space);
  if (s < 0) return nullptr;
  const auto slot = static_cast<std::size_t>(s);
  if (present(slot)) return &values()[position(slot)];
  const Shape::Slot& d = shape_->slot(slot);
  return d.kind == Shape::SlotKind::Child ? &materialize(slot) : &d.dflt;
}

// Assigning a value equal to an unstored default stores nothing. Once a slot is present, it is
// always overwritten, even with a value equal to the default.
void FieldStore::set(std::string_view name, Space space, Value v) {
  v.share_recent_text();
  const int s = slot_of(name, space);
  if (s >= 0) {
    const auto slot = static_cast<std::size_t>(s);
    if (present(slot)) {
      values()[position(slot)] = std::move(v);
      return;
    }
    const Shape::Slot& d = shape_->slot(slot);
    if (d.kind == Shape::SlotKind::Default && same_value(v, d.dflt)) return;
    insert(slot, std::move(v));
    return;
  }
  // A name the store lacks becomes a Plain slot at the end of a new or shared shape.
  grow_shape(shape_->with(name, space, Shape::SlotKind::Plain, nullptr, nullptr));
  insert(shape_->size() - 1, std::move(v));
}

// A redeclared name is simply assigned. A new slot at index kTracked or more has no presence bit,
// so its default must be stored at once.
void FieldStore::declare(std::string_view name, Space space, Value dflt) {
  if (slot_of(name, space) >= 0) return set(name, space, std::move(dflt));
  grow_shape(shape_->with(name, space, Shape::SlotKind::Default, &dflt, nullptr));
  if (shape_->size() > kTracked) insert(shape_->size() - 1, std::move(dflt));
}

void FieldStore::declare_child(std::string_view name, const ChildMaker* maker) {
  // As in declare(): a name already there is given a new child, and a slot past kTracked is made
  // at once.
  if (slot_of(name, Field) >= 0) return set(name, Field, maker->make());
  grow_shape(shape_->with(name, Field, Shape::SlotKind::Child, nullptr, maker));
  if (shape_->size() > kTracked) insert(shape_->size() - 1, maker->make());
}

void FieldStore::grow_shape(const Shape* next) { shape_ = next; }

const std::string* FieldStore::tag() const { return shape_->tag(); }

void FieldStore::set_tag(const std::string* tag) {
  if (shape_->tag() != tag) shape_ = shape_->retagged(tag);
}

std::size_t FieldStore::count(Space space) const { return shape_->in_space(space).size(); }

// `i` indexes the space's own slot list, not the shape's slots. A name with nothing stored yields
// its default or its class prototype.
StoreEntry FieldStore::entry(std::size_t i, Space space) const {
  const std::uint32_t slot = shape_->in_space(space)[i];
  const Shape::Slot& s = shape_->slot(slot);
  if (present(slot)) return {*s.name, values()[position(slot)]};
  return {*s.name, s.kind == Shape::SlotKind::Child ? s.maker->prototype() : s.dflt};
}

std::vector<std::string> FieldStore::keys(Space space) const {
  std::vector<std::string> out;
  for (std::uint32_t slot : shape_->in_space(space)) out.push_back(*shape_->slot(slot).name);
  return out;
}

// A none value is left in each cell, so the destructor can still destroy the same number of
// values.
void FieldStore::take_values(std::vector<Value>& out) {
  const std::size_t n = stored();
  Value* v = values();
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::move(v[i]));
    v[i] = Value();
  }
}

void FieldStore::shrink_lists() {
  const std::size_t n = stored();
  Value* v = values();
  for (std::size_t i = 0; i < n; ++i)
    if (v[i].is_list()) v[i].as_list().shrink_to_fit();
}

// Owner flag bit 0 lives at bit kTracked (60) of `bits_`, above every presence bit.
void FieldStore::set_flag(unsigned bit, bool on) {
  const std::uint64_t mask = std::uint64_t{1} << (kTracked + bit);
  bits_ = on ? (bits_ | mask) : (bits_ & ~mask);
}

}  // namespace relvo
