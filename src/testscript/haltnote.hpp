// HaltNote: the abort of a test script: when the abort signal was received
// and the abort file that marks the abort condition.
//
// XML: <abort><time>2026-12-14T15:00:00</time><abortfile>f</abortfile></abort>
#pragma once

#include <string>

#include "toplevel/docnode.hpp"

namespace relvo {

class HaltNote : public DocNode {
 public:
  explicit HaltNote(const std::string& abortfile = "");
  std::string module_path() const override { return "oxbench.relvo.testscript.haltnote"; }
};

}  // namespace relvo
