#include "conductor/transport/body_pieces.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

namespace relvo {

std::size_t BodyPieces::kept(const Piece& last) {
  const std::size_t wanted = last.size + kGrain / 2;
  return std::min(last.capacity, (wanted + kGrain - 1) / kGrain * kGrain);
}

void BodyPieces::append(const char* data, std::size_t n, std::size_t more) {
  const std::size_t fits = std::min(n, room());
  assert(n - fits <= more && (more == 0 || fits == room()));
  Piece next;
  if (n > fits) {
    next.bytes = std::make_unique_for_overwrite<char[]>(more);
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
    capacity_ += more;
  }
  size_ += n;
}

std::size_t BodyPieces::capacity_after_giving_back() const {
  if (pieces_.empty()) return capacity_;
  return capacity_ - pieces_.back().capacity + kept(pieces_.back());
}

std::size_t BodyPieces::give_back() {
  if (pieces_.empty()) return capacity_;
  Piece& last = pieces_.back();
  const std::size_t keep = kept(last);
  if (keep == last.capacity) return capacity_;
  auto bytes = std::make_unique_for_overwrite<char[]>(keep);
  std::memcpy(bytes.get(), last.bytes.get(), last.size);
  capacity_ = capacity_ - last.capacity + keep;
  last.bytes = std::move(bytes);
  last.capacity = keep;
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
