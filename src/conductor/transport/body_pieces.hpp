// The bytes of a body whose length is not known ahead, kept in pieces: room
// is added after the bytes without moving them, and the pieces are joined
// once, when the body is complete.
//
// Room ahead of the bytes is all in the last piece, and giving it back
// leaves the body holding its bytes and no more. Each byte is copied in once
// and out once, when the pieces are joined; besides, it moves only while it
// lies in a last piece of less than a grain. Giving back moves such a piece
// into a block of its size, and shrinks a larger one where it lies (or,
// where the allocator moves it, copies that piece alone): never the whole
// body. Room added after such a small piece takes it in, so that a body
// asked for its room at every byte stays in pieces of a grain or more.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace relvo {

class BodyPieces {
 public:
  // A last piece of fewer bytes than this is moved into the room added after
  // it rather than followed by another piece.
  static constexpr std::size_t kGrain = 4096;

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  // Bytes that fit without more room.
  std::size_t room() const { return capacity_ - size_; }
  std::size_t pieces() const { return pieces_.size(); }

  // Appends `n` bytes: what fits into the room there is, the rest into `more`
  // bytes of room added, which must be at least that rest (and are 0 when
  // all of it fits). On exhausted memory it throws, the bytes unchanged.
  void append(const char* data, std::size_t n, std::size_t more);
  // Gives back the room ahead of its bytes: it then holds its bytes and no
  // more, which it returns. On exhausted memory it throws, changing nothing.
  std::size_t give_back();
  // The bytes in one string, each piece freed once copied; leaves it empty.
  std::string join();
  void clear() noexcept;

 private:
  struct Free {
    void operator()(char* bytes) const noexcept { std::free(bytes); }
  };
  struct Piece {
    std::unique_ptr<char, Free> bytes;
    std::size_t size = 0;
    std::size_t capacity = 0;
  };
  // Makes the last piece's room `capacity` bytes, where it lies if it can.
  static void resize(Piece& piece, std::size_t capacity);

  std::vector<Piece> pieces_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace relvo
