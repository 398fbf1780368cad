// Source-control location of a test script: the CVS root of the checkout
// (`root`, the content of CVS/Root) and the repository path (`repository`,
// the content of CVS/Repository):
//   <vcx>
//     <root>:pserver:build@cvs:/src</root>
//     <repository>tests/regress</repository>
//   </vcx>
// Both start as empty texts, so both are written until set to none.
#pragma once

#include "toplevel/docnode.hpp"

namespace relvo {

class VCX : public DocNode {
 public:
  // Takes `root` and `repository` as given (none included), "" when missing; unchecked.
  explicit VCX(const Mapping& args = {});

  std::string module_path() const override { return "oxbench.relvo.testscriptinitinfo.script.vcx"; }
  // set_args checks `root` and `repository` (optional texts) first, then stores each one given.
  ArgsDef args_def() const override;
};

}  // namespace relvo
