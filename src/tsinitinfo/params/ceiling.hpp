// The limits of a test suite: `errors`, the highest number of errors (10 by
// default), and `jobs`, the highest number of jobs the launcher forks per
// harness (-1 by default: no limit):
//   <max>
//     <errors>10</errors>
//     <jobs>-1</jobs>
//   </max>
// The request set_max checks its values and assigns the two fields directly.
#pragma once

#include "toplevel/docnode.hpp"

namespace relvo {

class Ceiling : public DocNode {
 public:
  // Takes `errors` and `jobs` as given (none included), unchecked.
  explicit Ceiling(const Mapping& args = {});

  std::string module_path() const override { return "oxbench.relvo.tsinitinfo.params.ceiling"; }
  // set_args checks `errors` and `jobs` (optional integers, as set_max does)
  // first, then stores each one given.
  ArgsDef args_def() const override;
};

}  // namespace relvo
