// TestSuite: the test suite of a job, the one child of the document root.
//
// This is the first small form of the class: built with no arguments and
// written by the generic rule under the tag "testsuite". Its fields grow with
// the requests and reports that use it.
#pragma once

#include "toplevel/docnode.hpp"

namespace relvo {

class TestSuite : public DocNode {
 public:
  TestSuite();

  std::string module_path() const override { return "oxbench.relvo.testsuite.testsuite"; }
};

}  // namespace relvo
