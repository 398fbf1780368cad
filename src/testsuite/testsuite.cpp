#include "testsuite/testsuite.hpp"

namespace relvo {

TestSuite::TestSuite() { set_tag("testsuite"); }

}  // namespace relvo
