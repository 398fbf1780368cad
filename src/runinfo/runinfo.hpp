// RunInfo: the run information of a context (pauses, custom tags, aborts and
// the like), written under the tag "runinfo".
//
// This is the first small form of the class: built with no arguments and
// written by the generic rule. Its fields and setters grow with the requests
// that fill it.
#pragma once

#include "toplevel/docnode.hpp"

namespace relvo {

class RunInfo : public DocNode {
 public:
  RunInfo();

  std::string module_path() const override { return "oxbench.relvo.runinfo.runinfo"; }
};

}  // namespace relvo
