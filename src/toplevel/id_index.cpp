/*
 * Finds list items by id with the same answer as the walk, using a hash table of text ids for long
 * lists. find picks the walk or the table, rebuilds the table when the list's storage, its
 * shrinking or a new id epoch makes it stale, indexes the items appended since, then probes,
 * re-reading ids from the items. ListIndexes keeps one index per list name.
 */
#include "toplevel/id_index.hpp"

#include <atomic>
#include <functional>

#include "toplevel/docnode.hpp"

namespace relvo {

namespace {

// Bumped by note_id_change; every IdIndex compares it with its own epoch_ on each indexed lookup
// and rebuilds on a mismatch.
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
  table_.reset(list.size(), 32);
  used_ = 0;
  indexed_ = 0;
  data_ = list.data();
  epoch_ = id_epoch.load(std::memory_order_relaxed);
}

std::size_t IdIndex::position_of(const List& list, const std::string& text, IdOf id_of) const {
  return table_.find(text_hash(text), [&](std::size_t pos) {
    const Value* other = text_id(list[pos], id_of);
    return other && other->as_text() == text;
  });
}

void IdIndex::enter(const List& list, std::size_t pos, IdOf id_of) {
  // Example: items 3 and 7 both have id "a". Item 3 is entered; at item 7, position_of finds 3, so
  // 7 stays out and find answers item 3.
  const Value* id = text_id(list[pos], id_of);
  // An earlier item with the same id stays the match.
  if (!id || position_of(list, id->as_text(), id_of) != PositionTable::npos) return;
  table_.add(pos, text_hash(id->as_text()));
  ++used_;
}

void IdIndex::add(const List& list, std::size_t pos, IdOf id_of) {
  if (!text_id(list[pos], id_of)) return;
  list[pos].as_element()->mark_indexed();
  if (table_.too_full_for(used_ + 1)) {
    // Grows by indexing the items before it again into a table twice as large.
    table_.reset(2 * (used_ + 1), 32);
    used_ = 0;
    // Only items before pos are entered again; later ones are added by find's loop as it reaches
    // them.
    for (std::size_t earlier = 0; earlier < pos; ++earlier) enter(list, earlier, id_of);
  }
  enter(list, pos, id_of);
}

DocNodePtr IdIndex::find(const List& list, const Value& id, IdOf id_of) {
  // Non-text ids, lists under kIndexFrom items and lists of 0xFFFFFFFF items or more take the
  // walk.
  if (!id.is_text() || list.size() < kIndexFrom || list.size() >= 0xFFFFFFFFu) return walk_for_id(list, id, id_of);
  // Example: a table built at 20 items, for a list now of 22, is kept and gets items 20 and 21. A
  // list shrunk to 18 is rebuilt from item 0.
  if (list.data() != data_ || list.size() < indexed_ || epoch_ != id_epoch.load(std::memory_order_relaxed))
    rebuild(list);
  for (; indexed_ < list.size(); ++indexed_) add(list, indexed_, id_of);
  const std::size_t pos = position_of(list, id.as_text(), id_of);
  return pos == PositionTable::npos ? nullptr : list[pos].as_element();
}

DocNodePtr ListIndexes::find(std::string_view name, const List& list, const Value& id, IdIndex::IdOf id_of) const {
  if (!id.is_text() || list.size() < IdIndex::kIndexFrom) return walk_for_id(list, id, id_of);
  // Entries are matched by name text and made on the first lookup, so each list name gets one
  // index.
  if (!indexes_) indexes_ = std::make_unique<std::vector<Entry>>();
  for (Entry& e : *indexes_)
    if (e.name == name) return e.index.find(list, id, id_of);
  indexes_->push_back(Entry{name, IdIndex()});
  return indexes_->back().index.find(list, id, id_of);
}

}  // namespace relvo
