// Result: the result leaf of a step, common subsection, section, testcase,
// subtest, test script or batch run.
//
// XML: <result mode="auto">passed</result>. The word is the element's text,
// the way it was decided ("auto" or "override") its attribute `mode`.
#pragma once

#include <memory>
#include <string>

#include "toplevel/docnode.hpp"

namespace relvo {

class Result : public DocNode {
 public:
  Result();

  // Checks `mode` (optional text) and `value` (mandatory text) first, then
  // stores a given mode and the value. The case of the value is kept.
  void set_args(const Mapping& args) override;

  // The result word ("" until set); none when a client sent none.
  Value value() const { return get("value"); }
  // The mode entry of the attribute map.
  Value mode() const;

  // The word is the element's text, not a child element; a none value shows
  // as "None", as its string form does.
  std::optional<std::string> leaf_text() const override { return str(value()); }

  std::string module_path() const override { return "oxbench.relvo.testscript.result"; }
};

using ResultPtr = std::shared_ptr<Result>;

}  // namespace relvo
