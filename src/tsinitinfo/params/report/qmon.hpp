// The report options of a test suite: whether the report shows alignment
// errors and traceback errors. A switch nobody has set holds none and is left
// out of the XML; a set one writes "1" or "0":
//   <qmon>
//     <alignment>1</alignment>
//     <traceback>0</traceback>
//   </qmon>
// The run-option requests assign the two fields directly.
#pragma once

#include "toplevel/docnode.hpp"

namespace relvo {

class QMON : public DocNode {
 public:
  // Takes `alignment` and `traceback`; each one given must be true or false
  // (none included otherwise), else InvalidOptionError. Other names are ignored.
  explicit QMON(const Mapping& args = {});

  std::string module_path() const override { return "oxbench.relvo.tsinitinfo.params.report.qmon"; }
  // set_args checks `alignment` and `traceback` (optional booleans; none
  // clears a switch) first, then stores each one given.
  ArgsDef args_def() const override;
};

}  // namespace relvo
