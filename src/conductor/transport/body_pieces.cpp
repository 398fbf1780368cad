#include "conductor/transport/body_pieces.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>
#include <utility>

namespace relvo {

void BodyPieces::resize(Piece& piece, std::size_t capacity) {
  assert(capacity >= piece.size && capacity > 0);
  // realloc shrinks a block where it lies, and keeps the block it was given
  // when it fails.
  char* bytes = static_cast<char*>(std::realloc(piece.bytes.get(), capacity));
  if (!bytes) throw std::bad_alloc();
  (void)piece.bytes.release();
  piece.bytes.reset(bytes);
  piece.capacity = capacity;
}

void BodyPieces::append(const char* data, std::size_t n, std::size_t more) {
  const std::size_t fits = std::min(n, room());
  assert(n - fits <= more && (more == 0 || fits == room()));
  if (n > fits && !pieces_.empty() && pieces_.back().size < kGrain) {
    // A small last piece takes the room itself: it moves at most once per
    // growth, and the body is not split into tiny pieces.
    Piece& last = pieces_.back();
    resize(last, last.capacity + more);
    std::memcpy(last.bytes.get() + last.size, data, n);
    last.size += n;
  } else {
    Piece next;
    if (n > fits) {
      next.bytes.reset(static_cast<char*>(std::malloc(more)));
      if (!next.bytes) throw std::bad_alloc();
      next.capacity = more;
      pieces_.reserve(pieces_.size() + 1);
    }
    if (fits > 0) {
      Piece& last = pieces_.back();
      std::memcpy(last.bytes.get() + last.size, data, fits);
      last.size += fits;
    }
    if (next.bytes) {
      std::memcpy(next.bytes.get(), data + fits, n - fits);
      next.size = n - fits;
      pieces_.push_back(std::move(next));
    }
  }
  capacity_ += n > fits ? more : 0;
  size_ += n;
}

std::size_t BodyPieces::give_back() {
  if (pieces_.empty() || room() == 0) return capacity_;
  // Only the last piece has room: every one before it was filled first.
  Piece& last = pieces_.back();
  const std::size_t ahead = last.capacity - last.size;
  if (last.size == 0) {
    pieces_.pop_back();
  } else if (last.size < kGrain) {
    // A few bytes in a large block: moved into one of their size, and the
    // block freed whole, which the allocator keeps for the next large one.
    std::unique_ptr<char, Free> bytes(static_cast<char*>(std::malloc(last.size)));
    if (!bytes) throw std::bad_alloc();
    std::memcpy(bytes.get(), last.bytes.get(), last.size);
    last.bytes = std::move(bytes);
    last.capacity = last.size;
  } else {
    resize(last, last.size);
  }
  capacity_ -= ahead;
  return capacity_;
}

std::string BodyPieces::join() {
  std::string whole;
  whole.reserve(size_);
  for (Piece& piece : pieces_) {
    whole.append(piece.bytes.get(), piece.size);
    piece.bytes.reset();
  }
  clear();
  return whole;
}

void BodyPieces::clear() noexcept {
  pieces_.clear();
  pieces_.shrink_to_fit();
  size_ = capacity_ = 0;
}

}  // namespace relvo
