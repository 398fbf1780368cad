#include "core/tree_memory.hpp"

#include <mutex>
#include <new>
#include <vector>

#if RELVO_TREE_POISON
#include <sanitizer/asan_interface.h>
#endif

namespace relvo {

namespace {

constexpr std::size_t kGrain = 8;
constexpr std::size_t kRunBytes = 256 * 1024;
constexpr std::size_t kClasses = kPooledBytes / kGrain + 1;

struct FreePiece {
  FreePiece* next;
};

#if RELVO_TREE_POISON
// A released piece waits here before it may serve again, so that a use soon
// after its release still meets poisoned memory.
constexpr std::size_t kQuarantine = 64;

void poison(void* p, std::size_t bytes) { ASAN_POISON_MEMORY_REGION(p, bytes); }
void unpoison(void* p, std::size_t bytes) { ASAN_UNPOISON_MEMORY_REGION(p, bytes); }
#else
void poison(void*, std::size_t) {}
void unpoison(void*, std::size_t) {}
#endif

// One free list per size; new pieces are cut from the current run. Free and
// not yet cut memory is poisoned in builds with AddressSanitizer; a free
// piece's link is unpoisoned only while it is read or written.
struct Pool {
  std::mutex lock;
  FreePiece* free[kClasses] = {};
  char* run = nullptr;
  std::size_t left = 0;
  // Every run ever made: the runs stay reachable while all their pieces are
  // free (their links lie in poisoned memory, which leak checking skips).
  std::vector<void*> runs;
  std::size_t live_elements = 0;
#if RELVO_TREE_POISON
  struct Quarantine {
    void* pieces[kQuarantine] = {};
    std::size_t next = 0;  // the oldest, once full
    std::size_t count = 0;
  };
  Quarantine quarantine[kClasses];
#endif

  void push_free(std::size_t c, void* piece) {
    auto* f = static_cast<FreePiece*>(piece);
    unpoison(f, sizeof(FreePiece));
    f->next = free[c];
    poison(f, sizeof(FreePiece));
    free[c] = f;
  }

  void* pop_free(std::size_t c) {
    FreePiece* f = free[c];
    if (!f) return nullptr;
    unpoison(f, sizeof(FreePiece));
    free[c] = f->next;
    poison(f, sizeof(FreePiece));
    return f;
  }
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: elements may outlive static destruction
  return *p;
}

std::size_t size_class(std::size_t bytes) { return (bytes + kGrain - 1) / kGrain; }

// Open KeptForGood scopes of this thread.
thread_local int kept_for_good = 0;

// Whether a piece being allocated or released is a counted element.
bool counted(bool element) { return element && kept_for_good == 0; }

void* take(std::size_t bytes, bool element) {
  if (bytes == 0) bytes = 1;
  if (bytes > kPooledBytes) return ::operator new(bytes);
  const std::size_t c = size_class(bytes);
  Pool& p = pool();
  std::lock_guard<std::mutex> guard(p.lock);
  void* piece = p.pop_free(c);
  if (!piece) {
    const std::size_t size = c * kGrain;
    if (p.left < size) {
      // The tail of the old run becomes a free piece of its own size.
      if (p.left >= kGrain) p.push_free(p.left / kGrain, p.run);
      p.runs.reserve(p.runs.size() + 1);  // may throw before the run exists
      p.run = static_cast<char*>(::operator new(kRunBytes));
      p.runs.push_back(p.run);
      poison(p.run, kRunBytes);
      p.left = kRunBytes;
    }
    piece = p.run;
    p.run += size;
    p.left -= size;
  }
  if (counted(element)) ++p.live_elements;
  // Exactly the bytes asked: the slack up to the size class stays poisoned.
  unpoison(piece, bytes);
  return piece;
}

void give_back(void* piece, std::size_t bytes, bool element) noexcept {
  if (!piece) return;
  if (bytes == 0) bytes = 1;
  if (bytes > kPooledBytes) return ::operator delete(piece);
  const std::size_t c = size_class(bytes);
  Pool& p = pool();
  std::lock_guard<std::mutex> guard(p.lock);
  if (counted(element)) --p.live_elements;
#if RELVO_TREE_POISON
  // A piece released twice, or released with more bytes than it was given,
  // is poisoned already: touching that byte makes AddressSanitizer report it.
  if (void* bad = __asan_region_is_poisoned(piece, bytes)) (void)*static_cast<volatile char*>(bad);
  poison(piece, c * kGrain);
  Pool::Quarantine& q = p.quarantine[c];
  if (q.count < kQuarantine) {
    q.pieces[(q.next + q.count++) % kQuarantine] = piece;
    return;
  }
  void* oldest = q.pieces[q.next];
  q.pieces[q.next] = piece;
  q.next = (q.next + 1) % kQuarantine;
  piece = oldest;
#endif
  p.push_free(c, piece);
}

}  // namespace

void* tree_allocate(std::size_t bytes) { return take(bytes, false); }
void tree_release(void* piece, std::size_t bytes) noexcept { give_back(piece, bytes, false); }
void* tree_allocate_element(std::size_t bytes) { return take(bytes, true); }
void tree_release_element(void* piece, std::size_t bytes) noexcept { give_back(piece, bytes, true); }

std::size_t tree_live_elements() noexcept {
  Pool& p = pool();
  std::lock_guard<std::mutex> guard(p.lock);
  return p.live_elements;
}

KeptForGood::KeptForGood() noexcept { ++kept_for_good; }
KeptForGood::~KeptForGood() { --kept_for_good; }

}  // namespace relvo
