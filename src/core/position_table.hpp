// Positions of a list's items, found by a hash of their keys.
//
// Open addressing with linear probing, kept at most half full. A slot holds 0
// when free, else the item's position + 1 in its low 32 bits and the high 32
// bits of the key's hash in its high ones, so that most probes that miss need
// not look at the item. The table keeps no keys: the owner says whether the
// item at a position has the key asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace relvo {

class PositionTable {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  bool empty() const { return slots_.empty(); }
  void clear() { slots_ = {}; }
  // Makes the table empty, with room for `n` positions (at least `smallest` slots).
  void reset(std::size_t n, std::size_t smallest) {
    std::size_t capacity = smallest;
    while (capacity < n * 2 + 2) capacity *= 2;
    slots_.assign(capacity, 0);
  }
  // Whether `n` positions would fill it more than half.
  bool too_full_for(std::size_t n) const { return n * 2 + 2 > slots_.size(); }

  // Enters `pos` under `hash`; the table must have room for it.
  void add(std::size_t pos, std::uint64_t hash) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = hash & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = (hash >> 32 << 32) | static_cast<std::uint64_t>(pos + 1);
  }

  // The first position entered under `hash` whose item `same(pos)` accepts, else npos.
  template <class Same>
  std::size_t find(std::uint64_t hash, Same same) const {
    if (slots_.empty()) return npos;
    const std::size_t mask = slots_.size() - 1;
    const std::uint64_t tag = hash >> 32;
    for (std::size_t s = hash & mask; slots_[s] != 0; s = (s + 1) & mask) {
      if ((slots_[s] >> 32) != tag) continue;
      const std::size_t pos = static_cast<std::size_t>(slots_[s] & 0xFFFFFFFFu) - 1;
      if (same(pos)) return pos;
    }
    return npos;
  }

 private:
  std::vector<std::uint64_t> slots_;
};

}  // namespace relvo
