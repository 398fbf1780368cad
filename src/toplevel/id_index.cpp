#include "toplevel/id_index.hpp"

#include <atomic>
#include <functional>

#include "toplevel/docnode.hpp"

namespace relvo {

namespace {

std::atomic<std::uint64_t> id_epoch{0};

std::uint64_t text_hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

// The text id of list item `v`, or null.
const Value* text_id(const Value& v, IdIndex::IdOf id_of) {
  if (!v.is_element()) return nullptr;
  const Value* id = id_of(*v.as_element());
  return id && id->is_text() ? id : nullptr;
}

}  // namespace

const Value* name_field(const DocNode& e) { return e.peek_field("name"); }

void IdIndex::note_id_change() { id_epoch.fetch_add(1, std::memory_order_relaxed); }

DocNodePtr walk_for_id(const List& list, const Value& id, IdIndex::IdOf id_of) {
  for (const Value& v : list) {
    if (!v.is_element()) continue;
    const Value* item_id = id_of(*v.as_element());
    if (item_id && *item_id == id) return v.as_element();
  }
  return nullptr;
}

void IdIndex::rebuild(const List& list) {
  std::size_t capacity = 32;
  while (capacity < list.size() * 2 + 2) capacity *= 2;
  slots_.assign(capacity, 0);
  used_ = 0;
  indexed_ = 0;
  data_ = list.data();
  epoch_ = id_epoch.load(std::memory_order_relaxed);
}

void IdIndex::add(const List& list, std::size_t pos, IdOf id_of) {
  const Value& item = list[pos];
  const Value* id = text_id(item, id_of);
  if (!id) return;
  item.as_element()->mark_indexed();
  if ((used_ + 1) * 2 > slots_.size()) {
    // Grows by indexing the whole list again into a larger table.
    std::vector<std::uint64_t> larger(slots_.size() * 2, 0);
    slots_.swap(larger);
    used_ = 0;
    for (std::uint64_t slot : larger) {
      if (slot == 0) continue;
      const std::size_t p = static_cast<std::size_t>(slot & 0xFFFFFFFFu) - 1;
      const Value* moved = text_id(list[p], id_of);
      if (!moved) continue;
      const std::uint64_t h = text_hash(moved->as_text());
      std::size_t s = h & (slots_.size() - 1);
      while (slots_[s] != 0) s = (s + 1) & (slots_.size() - 1);
      slots_[s] = slot;
      ++used_;
    }
  }
  const std::string& text = id->as_text();
  const std::uint64_t h = text_hash(text);
  const std::uint64_t tag = h >> 32;
  const std::size_t mask = slots_.size() - 1;
  std::size_t s = h & mask;
  for (; slots_[s] != 0; s = (s + 1) & mask) {
    if ((slots_[s] >> 32) != tag) continue;
    const Value* other = text_id(list[static_cast<std::size_t>(slots_[s] & 0xFFFFFFFFu) - 1], id_of);
    if (other && other->as_text() == text) return;  // an earlier item has this id: it stays the match
  }
  slots_[s] = (tag << 32) | static_cast<std::uint64_t>(pos + 1);
  ++used_;
}

DocNodePtr IdIndex::find(const List& list, const Value& id, IdOf id_of) {
  if (!id.is_text() || list.size() < kIndexFrom || list.size() >= 0xFFFFFFFFu) return walk_for_id(list, id, id_of);
  if (list.data() != data_ || list.size() < indexed_ || epoch_ != id_epoch.load(std::memory_order_relaxed))
    rebuild(list);
  for (; indexed_ < list.size(); ++indexed_) add(list, indexed_, id_of);

  const std::string& text = id.as_text();
  const std::uint64_t h = text_hash(text);
  const std::uint64_t tag = h >> 32;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = h & mask; slots_[s] != 0; s = (s + 1) & mask) {
    if ((slots_[s] >> 32) != tag) continue;
    const Value& item = list[static_cast<std::size_t>(slots_[s] & 0xFFFFFFFFu) - 1];
    const Value* other = text_id(item, id_of);
    if (other && other->as_text() == text) return item.as_element();
  }
  return nullptr;
}

DocNodePtr ListIndexes::find(std::string_view name, const List& list, const Value& id, IdIndex::IdOf id_of) const {
  if (!id.is_text() || list.size() < IdIndex::kIndexFrom) return walk_for_id(list, id, id_of);
  if (!indexes_) indexes_ = std::make_unique<std::vector<Entry>>();
  for (Entry& e : *indexes_)
    if (e.name == name) return e.index.find(list, id, id_of);
  indexes_->push_back(Entry{name, IdIndex()});
  return indexes_->back().index.find(list, id, id_of);
}

}  // namespace relvo
