// The abort of a test suite: reported by the user, by an abnormal script
// termination and the like.
//
// Schema element `abort` (optional): a sequence of `time` (time and date of
// the abort) and `type` (the signal number the signal handler received):
//   <abort>
//     <time>2026-12-14T12:00:05</time>
//     <type>15</type>
//   </abort>
// Both start as empty texts; set_args accepts text or none for each and
// ignores every other name, so a whole request mapping can be handed to it.
#pragma once

#include "toplevel/docnode.hpp"

namespace relvo {

class StopMark : public DocNode {
 public:
  StopMark();

  std::string module_path() const override { return "oxbench.relvo.testsuite.stopmark"; }
  // set_args checks `time` and `type` (optional texts) first, then stores each one given.
  ArgsDef args_def() const override;
};

}  // namespace relvo
