// A body of unknown length in pieces: its bytes come back whole and in order
// however room was added and given back; giving back leaves it holding its
// bytes and no more, in memory as well as in its count, and a body asked for
// its room at every byte is not split into tiny pieces.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <random>
#include <string>

#include "conductor/transport/body_pieces.hpp"

namespace relvo {
namespace {

constexpr std::size_t kGrain = BodyPieces::kGrain;

// Appends `bytes`, adding room of `more` (at least what does not fit) when needed.
void append(BodyPieces& pieces, const std::string& bytes, std::size_t more) {
  const std::size_t rest = bytes.size() > pieces.room() ? bytes.size() - pieces.room() : 0;
  pieces.append(bytes.data(), bytes.size(), rest ? std::max(rest, more) : 0);
}

TEST(BodyPiecesTest, TheBytesComeBackWholeAndInOrderHoweverRoomWasAddedAndGivenBack) {
  std::mt19937 random(20261216);
  for (int round = 0; round < 20; ++round) {
    BodyPieces pieces;
    std::string sent;
    for (int step = 0; step < 300; ++step) {
      std::string bytes(random() % 3000, '\0');
      for (char& b : bytes) b = static_cast<char>('a' + random() % 26);
      append(pieces, bytes, random() % 2 ? 0 : random() % 20'000);
      sent += bytes;
      if (random() % 4 == 0) {
        EXPECT_EQ(pieces.give_back(), sent.size());
        EXPECT_EQ(pieces.capacity(), sent.size());
      }
      ASSERT_EQ(pieces.size(), sent.size());
      ASSERT_GE(pieces.capacity(), pieces.size());
    }
    EXPECT_EQ(pieces.join(), sent);
    EXPECT_EQ(pieces.size(), 0u);
    EXPECT_EQ(pieces.capacity(), 0u);
  }
}

TEST(BodyPiecesTest, GivingBackKeepsTheBytesAndNoMore) {
  struct Case {
    const char* what;
    std::size_t bytes, room;  // bytes brought into room of that size
  };
  for (const Case& c : {Case{"nothing", 0, 0}, {"a byte", 1, 4096}, {"a grain and a byte", kGrain + 1, 2 * kGrain},
                        {"a megabyte", 1'000'000, 8 << 20}, {"no room ahead", 5000, 5000}}) {
    SCOPED_TRACE(c.what);
    BodyPieces pieces;
    append(pieces, std::string(c.bytes, 'x'), c.room);
    EXPECT_EQ(pieces.give_back(), c.bytes);
    EXPECT_EQ(pieces.room(), 0u);
    EXPECT_EQ(pieces.join(), std::string(c.bytes, 'x'));
  }
}

// Bytes the allocator has handed out, in its heap and in blocks of their own.
long long allocated() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long long>(info.uordblks + info.hblkhd);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = true;  // the sanitizer's: the allocator's figures do not see it
#else
constexpr bool kOwnAllocator = false;
#endif

TEST(BodyPiecesTest, ABodyAskedForItsRoomAtEveryByteHoldsNoMoreMemoryThanItsBytesInPiecesOfAGrainOrMore) {
  // 4 MiB at once into room of 8 MiB, then a byte at a time, each into fresh
  // room of 64 KiB when it does not fit, and the room asked back after each.
  const long long before = allocated();
  BodyPieces pieces;
  append(pieces, std::string(4 << 20, 'b'), 8 << 20);
  constexpr std::size_t kBytes = 20'000;
  for (std::size_t i = 1; i <= kBytes; ++i) {
    append(pieces, "c", 64 << 10);
    ASSERT_EQ(pieces.give_back(), (4u << 20) + i);
  }
  // A small last piece took the next room itself: pieces of a grain or more
  // but the last.
  EXPECT_LE(pieces.pieces(), 2 + kBytes / kGrain);
  // What the allocator holds for them is their bytes, and a page at most for
  // each piece, where a block of its own is rounded up (and a little for
  // whatever else the test's process does meanwhile).
  if (!kOwnAllocator) {
    EXPECT_LE(allocated() - before, static_cast<long long>(pieces.size() + pieces.pieces() * 4096 + 65536));
  }
  EXPECT_EQ(pieces.join(), std::string(4 << 20, 'b') + std::string(kBytes, 'c'));
}

}  // namespace
}  // namespace relvo
