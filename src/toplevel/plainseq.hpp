// PlainSeq: a list of plain values written as a run of sibling elements, one
// per value, all with the list's tag, directly inside the owner's element:
//   <host>a</host>
//   <host>b</host>
// The list writes no element of its own and no attributes; an empty list
// writes nothing.
#pragma once

#include <cstddef>
#include <string>

#include "toplevel/docnode.hpp"

namespace relvo {

class PlainSeq : public DocNode {
 public:
  // Further named values are accepted and discarded.
  explicit PlainSeq(std::string tag, const Mapping& ignored = {});

  std::size_t size() const { return items().size(); }
  const List& items() const { return list_field("items"); }
  void append(Value v) { list_field("items").push_back(std::move(v)); }
  void extend(const List& values);

  // One element per value, its text the value (non-text values by the simple-value rule).
  void generate_dom(pugi::xml_node parent) const override;
  bool has_own_form() const override { return true; }
  std::string module_path() const override { return "oxbench.relvo.toplevel.plainseq"; }
};

}  // namespace relvo
