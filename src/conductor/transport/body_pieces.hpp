// The bytes of a body whose length is not known ahead, kept in pieces: room
// is added after the bytes without moving them, and the pieces are joined
// once, when the body is complete.
//
// Room ahead of the bytes is all in the last piece. Giving it back moves that
// piece's bytes into a piece of their size and a small margin, which has
// nothing more to give back: so each byte is copied at most three times
// (put, given back, joined), however often room is added and given back.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace relvo {

class BodyPieces {
 public:
  // A piece that gave back its room keeps its bytes and a margin of at least
  // half of this and less than one and a half of it, rounded to whole
  // grains: the next bytes find room without growing, and the bytes of a
  // body that gives back room at every byte are not split into tiny pieces.
  static constexpr std::size_t kGrain = 4096;

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  // Bytes that fit without another piece.
  std::size_t room() const { return capacity_ - size_; }
  std::size_t pieces() const { return pieces_.size(); }

  // Appends `n` bytes: what fits into the room there is, the rest into a new
  // piece of `more` bytes, which must be at least that rest (and is 0 when
  // all of it fits). On exhausted memory it throws, the bytes unchanged.
  void append(const char* data, std::size_t n, std::size_t more);
  // What it would hold after give_back().
  std::size_t capacity_after_giving_back() const;
  // Gives back the room ahead of its bytes but the margin. Returns what it
  // then holds; on exhausted memory it throws, changing nothing.
  std::size_t give_back();
  // The bytes in one string, each piece freed once copied; leaves it empty.
  std::string join();
  void clear() noexcept;

 private:
  struct Piece {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::size_t capacity = 0;
  };
  // What the last piece holds once it has given back its room: its bytes and the margin.
  static std::size_t kept(const Piece& last);

  std::vector<Piece> pieces_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace relvo
