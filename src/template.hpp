// SampleClass: the model of a report element class.
//
// A new element class follows this layout; nothing creates or calls it.
#pragma once

#include "toplevel/docnode.hpp"

namespace relvo {

// One-line description of what the element stands for.
//
// Class based on the following schema definition:
//   <xs:complexType name="sometagType">
//     <xs:sequence>
//       <xs:element name="name" type="xs:string"/>
//     </xs:sequence>
//   </xs:complexType>
//
// Usage:
//   auto e = make_element<SampleClass>();
//   e->some_method();
//
// Attributes:
//   tag   -- the XML tag, "sometag"
//   attrs -- the XML attribute map, none
class SampleClass : public DocNode {
 public:
  SampleClass();

  // What the method does.
  //
  // Parameters: none.
  // Returns: nothing.
  void some_method();

  std::string module_path() const override { return "oxbench.relvo.template"; }
};

}  // namespace relvo
