// A user file to be attached to the e-mail report of a test suite.
//
// Schema element `postEnclosure` (any number, no declared content); the file's
// location is the element's text:
//   <postEnclosure>/logs/extra/trace.txt</postEnclosure>
// The holder assigns `location` directly; nothing is validated.
#pragma once

#include "toplevel/docnode.hpp"

namespace relvo {

class PostEnclosure : public DocNode {
 public:
  PostEnclosure();

  std::string module_path() const override { return "oxbench.relvo.testsuite.postenclosure"; }
  // One element named by the tag, no attributes, the string form of `location` as its text.
  void generate_dom(pugi::xml_node parent) const override;
  bool has_own_form() const override { return true; }
};

}  // namespace relvo
