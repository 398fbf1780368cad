#include "core/tree_memory.hpp"

#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define RELVO_TREE_POOL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RELVO_TREE_POOL 0
#endif
#endif
#ifndef RELVO_TREE_POOL
#define RELVO_TREE_POOL 1
#endif

namespace relvo {

#if RELVO_TREE_POOL

namespace {

constexpr std::size_t kGrain = 8;
constexpr std::size_t kRunBytes = 256 * 1024;

struct FreePiece {
  FreePiece* next;
};

// One free list per size; new pieces are cut from the current run.
struct Pool {
  std::mutex lock;
  FreePiece* free[kPooledBytes / kGrain + 1] = {};
  char* run = nullptr;
  std::size_t left = 0;
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: elements may outlive static destruction
  return *p;
}

std::size_t size_class(std::size_t bytes) { return (bytes + kGrain - 1) / kGrain; }

}  // namespace

void* tree_allocate(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes > kPooledBytes) return ::operator new(bytes);
  const std::size_t c = size_class(bytes);
  Pool& p = pool();
  std::lock_guard<std::mutex> guard(p.lock);
  if (FreePiece* piece = p.free[c]) {
    p.free[c] = piece->next;
    return piece;
  }
  const std::size_t size = c * kGrain;
  if (p.left < size) {
    // The tail of the old run becomes a free piece of its own size.
    if (p.left >= kGrain) {
      auto* tail = reinterpret_cast<FreePiece*>(p.run);
      const std::size_t tc = p.left / kGrain;
      tail->next = p.free[tc];
      p.free[tc] = tail;
    }
    p.run = static_cast<char*>(::operator new(kRunBytes));
    p.left = kRunBytes;
  }
  void* piece = p.run;
  p.run += size;
  p.left -= size;
  return piece;
}

void tree_release(void* piece, std::size_t bytes) noexcept {
  if (!piece) return;
  if (bytes == 0) bytes = 1;
  if (bytes > kPooledBytes) return ::operator delete(piece);
  const std::size_t c = size_class(bytes);
  Pool& p = pool();
  std::lock_guard<std::mutex> guard(p.lock);
  auto* f = static_cast<FreePiece*>(piece);
  f->next = p.free[c];
  p.free[c] = f;
}

#else

void* tree_allocate(std::size_t bytes) { return ::operator new(bytes); }
void tree_release(void* piece, std::size_t) noexcept { ::operator delete(piece); }

#endif

}  // namespace relvo
