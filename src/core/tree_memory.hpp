// The memory of report elements and of their stored values.
//
// A job's tree is made of many small pieces of a few sizes (an element, its
// block of values, its log-file and result children) that live as long as
// the job. They are cut from large runs of memory with no bookkeeping per
// piece, so that a piece costs exactly its size rounded up to 8 bytes; a
// freed piece serves the next request of the same size. The runs are kept
// for the life of the process.
//
// Pieces above kPooledBytes come from the ordinary heap.
//
// The pool counts the report elements in its pieces that are alive. Its runs
// stay reachable for good, so a leak checker that sees heap blocks never
// finds a piece that was not released; the tests compare the count before
// and after each test instead. Elements are what can leak: only they are
// shared by reference, so every cycle of owners runs through elements, while
// a value has one owner (a shared text holds nothing). Pieces of values are
// not counted: the shapes that elements share and the cache of recent texts
// hold some for the life of the process.
//
// In a build with AddressSanitizer the pool stays in use and tells the
// sanitizer what may be touched: a new run is poisoned whole, a piece is
// unpoisoned for exactly the bytes asked (its slack up to the size class
// stays poisoned), and a released piece is poisoned again and held back
// for a while before it serves again. So a use after release, a write past
// the bytes asked and a second release are reported there.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "core/sanitizer.hpp"

// 1 in builds with AddressSanitizer, where the pool poisons what may not be
// touched.
#define RELVO_TREE_POISON RELVO_ADDRESS_SANITIZER

namespace relvo {

inline constexpr std::size_t kPooledBytes = 512;

void* tree_allocate(std::size_t bytes);
// `bytes` must be what the piece was allocated with.
void tree_release(void* piece, std::size_t bytes) noexcept;

// The same for the piece of one report element, which is counted while it
// lives.
void* tree_allocate_element(std::size_t bytes);
void tree_release_element(void* piece, std::size_t bytes) noexcept;

// The elements in pooled pieces that are allocated and not released, except
// those made while a KeptForGood lived.
std::size_t tree_live_elements() noexcept;

// While one lives, the elements its thread makes or frees are left out of the
// count: for the shared instances made once and kept for the life of the
// process (the default children that writers read).
class KeptForGood {
 public:
  KeptForGood() noexcept;
  ~KeptForGood();
  KeptForGood(const KeptForGood&) = delete;
  KeptForGood& operator=(const KeptForGood&) = delete;
};

// The allocator of report elements (make_element).
template <class T>
struct TreeAllocator {
  static_assert(alignof(T) <= 8, "tree pieces are aligned to 8 bytes");
  using value_type = T;
  TreeAllocator() = default;
  template <class U>
  TreeAllocator(const TreeAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(tree_allocate_element(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { tree_release_element(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const TreeAllocator<U>&) const noexcept {
    return true;
  }
};

// std::make_shared for report elements: element and count in one tree piece.
template <class T, class... Args>
std::shared_ptr<T> make_element(Args&&... args) {
  return std::allocate_shared<T>(TreeAllocator<T>{}, std::forward<Args>(args)...);
}

}  // namespace relvo
