// The memory of report elements and of their stored values.
//
// A job's tree is made of many small pieces of a few sizes (an element, its
// block of values, its log-file and result children) that live as long as
// the job. They are cut from large runs of memory with no bookkeeping per
// piece, so that a piece costs exactly its size rounded up to 8 bytes; a
// freed piece serves the next request of the same size. The runs are kept
// for the life of the process.
//
// Pieces above kPooledBytes come from the ordinary heap, and so does every
// piece in a build with AddressSanitizer, which must see each one.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace relvo {

inline constexpr std::size_t kPooledBytes = 512;

void* tree_allocate(std::size_t bytes);
// `bytes` must be what the piece was allocated with.
void tree_release(void* piece, std::size_t bytes) noexcept;

template <class T>
struct TreeAllocator {
  static_assert(alignof(T) <= 8, "tree pieces are aligned to 8 bytes");
  using value_type = T;
  TreeAllocator() = default;
  template <class U>
  TreeAllocator(const TreeAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(tree_allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { tree_release(p, n * sizeof(T)); }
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
