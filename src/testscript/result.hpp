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

  // Writes the word as the element's text, not as a child element.
  void generate_dom(pugi::xml_node parent) const override;
  bool has_own_form() const override { return true; }

  std::string module_path() const override { return "oxbench.relvo.testscript.result"; }
};

using ResultPtr = std::shared_ptr<Result>;

}  // namespace relvo
