// Lookups of list items by id in constant time, with the result of the walk.
//
// A container finds its testcases, subtests, sections, steps, clauses and
// handler sections by an id each of them carries. The walk from the front of
// the list answers with the first item whose id equals the one asked (by
// Value equality: "1" is not 1, 1 is 1.0). An IdIndex gives the same answer
// from a hash of the text ids, kept beside the list:
//   - ids asked as text are looked up in the index; an item whose id is no
//     text never equals a text, so it is never in the way;
//   - anything else (a number, none, ...) and short lists take the walk;
//   - items appended to the list are indexed when the next lookup comes;
//   - a list that was replaced, shortened or moved to other storage is
//     indexed anew, and so is every list once an id of an indexed item
//     changed (note_id_change).
// Ids are read from the items on each probe, never copied.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/position_table.hpp"
#include "core/value.hpp"

namespace relvo {

class IdIndex {
 public:
  // The id of an item: its value, or null when the item is of another kind
  // (the walk skips it).
  using IdOf = const Value* (*)(const DocNode&);

  // The first item of `list` whose id equals `id`, else null.
  DocNodePtr find(const List& list, const Value& id, IdOf id_of);

  // To be called when the id of an item that may be indexed changes.
  static void note_id_change();

  // Lists shorter than this are walked.
  static constexpr std::size_t kIndexFrom = 16;

 private:
  void rebuild(const List& list);
  void add(const List& list, std::size_t pos, IdOf id_of);
  // Enters item `pos` unless it has no text id or an earlier item has its id.
  void enter(const List& list, std::size_t pos, IdOf id_of);
  std::size_t position_of(const List& list, const std::string& text, IdOf id_of) const;

  PositionTable table_;           // positions of the first item of each text id
  const Value* data_ = nullptr;   // the list's storage when last indexed
  std::size_t indexed_ = 0;       // items indexed so far
  std::size_t used_ = 0;          // positions in the table
  std::uint64_t epoch_ = 0;
};

// The first item of `list` whose id equals `id`, by the walk (the rule the
// index keeps).
DocNodePtr walk_for_id(const List& list, const Value& id, IdIndex::IdOf id_of);

// The field "name" of any element, by which handler sections are found.
const Value* name_field(const DocNode& e);

// The indexes of one container, one per list it searches by id; costs one
// pointer until a list grows long enough to be indexed.
class ListIndexes {
 public:
  // The first item of `list` (the container's list named `name`) whose id equals `id`.
  DocNodePtr find(std::string_view name, const List& list, const Value& id, IdIndex::IdOf id_of) const;

 private:
  struct Entry {
    std::string_view name;  // names are string literals of the container's class
    IdIndex index;
  };
  mutable std::unique_ptr<std::vector<Entry>> indexes_;
};

}  // namespace relvo
