// The identifiers the tracking service creates and stores for a test: its case
// id (ending in the letter c) and its configuration id (ending in g). Held,
// optionally, by the id element of an init info.
//
// Schema element `vrek` (optional): the sequence `case`, `config`, both optional:
//   <vrek>
//     <case>TRK12345c</case>
//     <config>TRK777g</config>
//   </vrek>
// Both start as none and are filled through set_args; their form is not checked.
#pragma once

#include "toplevel/docnode.hpp"

namespace relvo {

class VrekRef : public DocNode {
 public:
  VrekRef();

  std::string module_path() const override { return "oxbench.relvo.initinfo.id.vrekref"; }
  // set_args checks `case` and `config` (optional texts) first, then stores each one given.
  ArgsDef args_def() const override;
};

}  // namespace relvo
