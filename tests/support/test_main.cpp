// The main of every test program: GoogleTest's own, with the check that each
// test releases the report elements it made.
#include <gtest/gtest.h>

#include "support/tree_leak_check.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new relvo::testutil::TreeLeakCheck);
  return RUN_ALL_TESTS();
}
