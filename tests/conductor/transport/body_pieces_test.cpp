// A body of unknown length in pieces: its bytes come back whole and in order
// however room was added and given back, and giving back keeps a small margin,
// so that a body asked for its room at every byte neither splits into tiny
// pieces nor gives anything back twice.
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>

#include "conductor/transport/body_pieces.hpp"

namespace relvo {
namespace {

constexpr std::size_t kGrain = BodyPieces::kGrain;

// Appends `bytes`, adding a piece of `more` (at least what does not fit) when needed.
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
        const std::size_t said = pieces.capacity_after_giving_back();
        EXPECT_EQ(pieces.give_back(), said);
        EXPECT_EQ(pieces.capacity(), said);
        EXPECT_LT(pieces.room(), kGrain + kGrain / 2);
      }
      ASSERT_EQ(pieces.size(), sent.size());
      ASSERT_GE(pieces.capacity(), pieces.size());
    }
    EXPECT_EQ(pieces.join(), sent);
    EXPECT_EQ(pieces.size(), 0u);
    EXPECT_EQ(pieces.capacity(), 0u);
  }
}

TEST(BodyPiecesTest, GivingBackKeepsTheBytesAndAMarginOfWholeGrains) {
  struct Case {
    const char* what;
    std::size_t bytes, piece;  // bytes brought into one piece of that size
    std::size_t kept;          // what it holds once it gave back its room
  };
  for (const Case& c : {Case{"a byte: a grain", 1, 1 << 20, kGrain},
                        {"half a grain: a grain", kGrain / 2, 1 << 20, kGrain},
                        {"half a grain and a byte: two grains", kGrain / 2 + 1, 1 << 20, 2 * kGrain},
                        {"a megabyte", 1'000'000, 8 << 20, 1'003'520},
                        {"a margin already as small: nothing to give", 4000, 5000, 5000}}) {
    SCOPED_TRACE(c.what);
    BodyPieces pieces;
    append(pieces, std::string(c.bytes, 'x'), c.piece);
    EXPECT_EQ(pieces.capacity_after_giving_back(), c.kept);
    EXPECT_EQ(pieces.give_back(), c.kept);
    EXPECT_EQ(pieces.join(), std::string(c.bytes, 'x'));
  }
}

TEST(BodyPiecesTest, ABodyAskedForItsRoomAtEveryByteStaysInFewPiecesAndGivesNothingTwice) {
  // 4 MiB at once into a piece of 8 MiB, then a byte at a time, each into a
  // fresh piece of 4 MiB when it does not fit, and room asked back after each.
  BodyPieces pieces;
  append(pieces, std::string(4 << 20, 'b'), 8 << 20);
  std::size_t given_back = 0;
  for (int i = 0; i < 100'000; ++i) {
    append(pieces, "c", 4 << 20);
    const std::size_t before = pieces.capacity();
    if (pieces.give_back() < before) ++given_back;
  }
  EXPECT_EQ(pieces.size(), (4u << 20) + 100'000u);
  EXPECT_LT(pieces.room(), kGrain + kGrain / 2);
  // Room went back only when a new piece had been added, which its margin put
  // off for a grain or so of bytes: the megabytes moved once, each byte after
  // them at most once.
  EXPECT_LE(given_back, 1 + 100'000 / (kGrain / 2));
  EXPECT_LE(pieces.pieces(), 2 + 100'000 / (kGrain / 2));
  const std::string whole = pieces.join();
  EXPECT_EQ(whole, std::string(4 << 20, 'b') + std::string(100'000, 'c'));
}

}  // namespace
}  // namespace relvo
