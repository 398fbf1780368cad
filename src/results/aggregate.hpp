// A roll-up result computed from the results of the corresponding sections
// ("pass", "passx", "failed", "error", "skip", "abort", "block"), written in a
// `value` child:
//   <aggregate>
//     <value>pass</value>
//   </aggregate>
// Any value is kept as assigned.
#pragma once

#include "toplevel/docnode.hpp"

namespace relvo {

class Aggregate : public DocNode {
 public:
  Aggregate();

  std::string module_path() const override { return "oxbench.relvo.results.aggregate"; }
};

}  // namespace relvo
