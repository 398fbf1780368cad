// A running emulated router: the image, the application id (0 to 1024), the
// options, a time-out and the device used:
//   <yxorun>
//     <image> <name/> <directory/> </image>
//     <appid/> <options/> <timeout/> <device/>
//   </yxorun>
// Fields are assigned directly and never checked.
#pragma once

#include "toplevel/docnode.hpp"

namespace relvo {

class YXORun : public DocNode {
 public:
  YXORun();

  std::string module_path() const override { return "oxbench.relvo.yxo.yxorun"; }
};

}  // namespace relvo
