// The tree allocator under AddressSanitizer: touching a released piece, the
// bytes past what a piece was asked for, or releasing a piece twice is
// reported as a use of poisoned pool memory. (The ordinary heap would call
// these heap faults, so the report also shows that the pool was used.)
// In every build, a test that leaves report elements alive fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/tree_memory.hpp"

namespace relvo {
namespace {

void touch(void* p) { *static_cast<volatile char*>(p) = 1; }

// A piece whose size is no multiple of 8: one byte past it lies in the
// piece's own slack, whatever its neighbours hold.
constexpr std::size_t kOdd = 21;

// The report for a piece's slack names the next granule's state, which is
// that of a neighbouring piece: poisoned, or in use ("unknown-crash").
constexpr const char* kPoolFault = "AddressSanitizer: (use-after-poison|unknown-crash)";

class TreeMemoryDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RELVO_TREE_POISON) GTEST_SKIP() << "needs a build with AddressSanitizer (-DRELVO_SANITIZE=ON)";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(TreeMemoryDeathTest, UseOfAReleasedPieceIsCaught) {
  EXPECT_DEATH(
      {
        void* p = tree_allocate(kOdd);
        tree_release(p, kOdd);
        touch(p);
      },
      "AddressSanitizer: use-after-poison");
}

TEST_F(TreeMemoryDeathTest, ByteAfterTheBytesAskedIsCaught) {
  for (std::size_t bytes : {std::size_t{1}, kOdd, kPooledBytes - 1}) {
    EXPECT_DEATH(touch(static_cast<char*>(tree_allocate(bytes)) + bytes), kPoolFault) << bytes << " bytes";
  }
}

TEST_F(TreeMemoryDeathTest, SecondReleaseIsCaught) {
  EXPECT_DEATH(
      {
        void* p = tree_allocate(kOdd);
        tree_release(p, kOdd);
        tree_release(p, kOdd);
      },
      "AddressSanitizer: use-after-poison");
}

TEST(TreeMemoryTest, PiecesServingAgainAreWholeToTheByte) {
  // Rounds of more pieces than are held back after release, so that later
  // rounds get pieces back from the free list: under AddressSanitizer any
  // of their bytes left poisoned would be reported here.
  for (int round = 0; round < 3; ++round) {
    std::vector<char*> pieces;
    for (int i = 0; i < 500; ++i) {
      auto* p = static_cast<char*>(tree_allocate(kOdd));
      for (std::size_t b = 0; b < kOdd; ++b) p[b] = static_cast<char>(b);
      pieces.push_back(p);
    }
    for (char* p : pieces) {
      for (std::size_t b = 0; b < kOdd; ++b) ASSERT_EQ(p[b], static_cast<char>(b));
      tree_release(p, kOdd);
    }
  }
}

// An element that may own another.
struct Node {
  std::shared_ptr<Node> other;
};

TEST(TreeMemoryTest, LiveElementsLeaveOutThoseMadeForGood) {
  const std::size_t before = tree_live_elements();
  auto counted = make_element<Node>();
  std::shared_ptr<Node> kept;
  {
    KeptForGood for_good;
    kept = make_element<Node>();
    kept->other = make_element<Node>();
  }
  EXPECT_EQ(tree_live_elements(), before + 1);
  counted.reset();
  EXPECT_EQ(tree_live_elements(), before);
  KeptForGood for_good;
  kept.reset();
  EXPECT_EQ(tree_live_elements(), before);
}

// Set in the test program run again by the test below: how many elements
// the cycle it leaves holds.
constexpr const char* kLeakACycle = "RELVO_TEST_LEAK_A_CYCLE";

// Elements that own each other are never freed, and the pool's runs keep
// them out of sight of any heap leak checker: the check every test program
// runs after each test fails the test that left them, down to a single
// element that owns itself.
TEST(TreeLeakCheckDeathTest, ElementsOwningEachOtherFailTheTestThatLeftThem) {
  if (const char* count = std::getenv(kLeakACycle)) {
    // A ring: each element owns the next, the last owns the first.
    auto first = make_element<Node>();
    auto last = first;
    for (int i = 1; i < std::atoi(count); ++i) {
      last->other = make_element<Node>();
      last = last->other;
    }
    last->other = first;
    return;
  }
  struct Case {
    const char* count;
    const char* says;
  };
  // The line ends after the count: "1 report element", not the start of a longer text.
  for (const Case& k : {Case{"1", "leaked 1 report element\n"}, Case{"2", "leaked 2 report elements\n"}}) {
    // This test alone, in a test program of its own whose whole output the
    // death test reads.
    EXPECT_EXIT(
        {
          setenv(kLeakACycle, k.count, 1);
          dup2(2, 1);
          execl("/proc/self/exe", "test_core",
                "--gtest_filter=TreeLeakCheckDeathTest.ElementsOwningEachOtherFailTheTestThatLeftThem", nullptr);
          std::_Exit(127);
        },
        ::testing::ExitedWithCode(1),
        std::string("TreeLeakCheckDeathTest\\.ElementsOwningEachOtherFailTheTestThatLeftThem ") + k.says)
        << k.count << " element(s)";
  }
}

}  // namespace
}  // namespace relvo
