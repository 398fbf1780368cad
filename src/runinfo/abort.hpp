// The record that a section was aborted because a condition was met: when it
// happened, the condition and the path of the abort file.
//
// Schema element `abort` (optional): a sequence of `starttime`, `condition`,
// `abortfile`:
//   <abort>
//     <starttime>2026-12-14T12:00:05</starttime>
//     <condition>link down</condition>
//     <abortfile>/tmp/abort</abortfile>
//   </abort>
// The first set_args stamps `starttime` anew (whole seconds) by starting the
// element; later calls only replace the fields they name.
#pragma once

#include "toplevel/docnode.hpp"

namespace relvo {

class Abort : public DocNode {
 public:
  // Takes `condition` and `abortfile` (each "" when missing), unchecked.
  explicit Abort(const Mapping& args = {});

  std::string module_path() const override { return "oxbench.relvo.runinfo.abort"; }
  // Stores a given `condition` and `abortfile` as they are, then starts the
  // element when it is not started yet.
  void set_args(const Mapping& args) override;
};

}  // namespace relvo
