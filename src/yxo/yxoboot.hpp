// The init info of an emulated router: application id (0 to 1024), emulator
// options, time-out, the directory the image is started in, the emulation
// server's host, the router image and the server's log:
//   <initinfo>
//     <appid/> <options/> <timeout/> <path/> <host/>
//     <image> <name/> <directory/> </image>
//     <logfile begin="0" size="-1"/>
//   </initinfo>
// Fields are assigned directly and never checked; each element owns its own
// image and log file.
#pragma once

#include "toplevel/docnode.hpp"

namespace relvo {

class YXOBoot : public DocNode {
 public:
  YXOBoot();

  std::string module_path() const override { return "oxbench.relvo.yxo.yxoboot"; }
};

}  // namespace relvo
