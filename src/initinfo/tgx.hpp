// The unit under test, one value, always written inside a `value` child:
//   <tgx>
//     <value>r1</value>
//   </tgx>
// A false value (none, "", 0, false) is kept as the empty text. No setter: the
// value is fixed at construction or assigned to the field directly.
#pragma once

#include "toplevel/docnode.hpp"

namespace relvo {

class TGX : public DocNode {
 public:
  explicit TGX(const Value& value = Value());

  std::string module_path() const override { return "oxbench.relvo.initinfo.tgx"; }
};

}  // namespace relvo
