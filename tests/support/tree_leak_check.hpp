// Fails a test that leaves report elements alive.
//
// The tree pool keeps its runs reachable for the life of the process, so a
// heap leak checker never reports an element that was not released (two
// elements that own each other, say). This listener notes the pool's count
// of live elements when a test starts and compares once the test and its
// fixture are gone: a test that leaves more than it found fails, named with
// the number of elements. Every test program installs it (test_main.cpp).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

namespace relvo::testutil {

class TreeLeakCheck : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& test) override;
  void OnTestEnd(const ::testing::TestInfo& test) override;

 private:
  std::size_t live_at_start_ = 0;
};

}  // namespace relvo::testutil
