// One loaded package of the test suite's package list, as name and version:
//   <package>
//     <name>netlib</name>
//     <version>2.4</version>
//   </package>
// Both start as none and are written only while they hold a value.
#pragma once

#include "toplevel/docnode.hpp"

namespace relvo {

class ZELBundle : public DocNode {
 public:
  // Takes `name` and `version` as given, none when missing; unchecked.
  explicit ZELBundle(const Mapping& args = {});

  std::string module_path() const override { return "oxbench.relvo.tsinitinfo.zeltree.zelbundle"; }
  // set_args checks `name` and `version` (optional texts) first, then stores each one given.
  ArgsDef args_def() const override;
};

}  // namespace relvo
