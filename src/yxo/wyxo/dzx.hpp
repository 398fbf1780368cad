// A section of the distributed emulation: the router image, the options and a
// time-out:
//   <dzx>
//     <image> <name/> <directory/> </image>
//     <options/> <timeout/>
//   </dzx>
// Fields are assigned directly and never checked.
#pragma once

#include "toplevel/docnode.hpp"

namespace relvo {

class DZX : public DocNode {
 public:
  DZX();

  std::string module_path() const override { return "oxbench.relvo.yxo.wyxo.dzx"; }
};

}  // namespace relvo
