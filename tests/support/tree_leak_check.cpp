#include "support/tree_leak_check.hpp"

#include "core/tree_memory.hpp"

namespace relvo::testutil {

void TreeLeakCheck::OnTestStart(const ::testing::TestInfo&) { live_at_start_ = tree_live_elements(); }

// A listener may add a failure to the test that just ended: it is still the
// current test, and the result printer, told after this listener, shows it.
void TreeLeakCheck::OnTestEnd(const ::testing::TestInfo& test) {
  const std::size_t live = tree_live_elements();
  if (live > live_at_start_) {
    const std::size_t leaked = live - live_at_start_;
    ADD_FAILURE_AT(test.file(), test.line()) << test.test_suite_name() << "." << test.name() << " leaked " << leaked
                                             << (leaked == 1 ? " report element" : " report elements");
  }
}

}  // namespace relvo::testutil
