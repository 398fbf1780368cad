// Clean: the clean section of a test suite, a context of its own that the
// suite holds once it was started.
//
// XML: <clean> <starttime/> <initinfo/> <runinfo/> <stoptime/> <runtime/> </clean>
#pragma once

#include <memory>

#include "initinfo/initinfo.hpp"
#include "runinfo/runinfo.hpp"
#include "toplevel/docnode.hpp"

namespace relvo {

class Clean : public DocNode {
 public:
  Clean();
  InitInfoPtr initinfo() const { return child_as<InitInfo>("initinfo"); }
  RunInfoPtr runinfo() const { return child_as<RunInfo>("runinfo"); }
  std::string module_path() const override { return "oxbench.relvo.clean"; }
};

using CleanPtr = std::shared_ptr<Clean>;

}  // namespace relvo
