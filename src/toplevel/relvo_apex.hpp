// Relvo: the document root of the details report.
//
// Class based on the following schema definition:
//   <xs:element name="relvo">
//     <xs:complexType>
//       <xs:sequence>
//         <xs:element name="testsuite" type="testsuiteType"/>
//       </xs:sequence>
//     </xs:complexType>
//   </xs:element>
//
// It owns the report's test suite and builds the whole XML tree of the report:
//   <relvo xmlns="NS" xmlns:xsi="..." xmlns:schemaLocation="NS.xsd">
//     <testsuite>...</testsuite>
//   </relvo>
#pragma once

#include <pugixml.hpp>

#include <memory>
#include <string>

#include "testsuite/testsuite.hpp"
#include "toplevel/docnode.hpp"

namespace relvo {

class Relvo : public DocNode {
 public:
  // The namespace that names the details report's schema (a setting).
  static const std::string& schema_namespace();
  static void set_schema_namespace(std::string uri);
  static constexpr const char* xsi_namespace = "http://www.w3.org/2001/XMLSchema-instance";

  // A new root holding a new test suite.
  Relvo();

  std::shared_ptr<TestSuite> testsuite() const { return child_as<TestSuite>("testsuite"); }
  // Replaces the test suite (the test-suite start request does this).
  void set_testsuite(std::shared_ptr<TestSuite> suite) { set_field("testsuite", std::move(suite)); }

  // Builds the report tree from the current elements: a new document whose
  // root `relvo` carries the NSMAP attributes and holds what the test suite
  // writes. Kept for get_dom() when the build succeeds; on failure the error
  // goes to the caller and the previous tree stays.
  std::shared_ptr<pugi::xml_document> generate_dom();
  using DocNode::generate_dom;
  // The document of the last successful generate_dom(), or null.
  std::shared_ptr<pugi::xml_document> get_dom() const { return dom_root_; }

  std::string module_path() const override { return "oxbench.relvo.toplevel.relvo_apex"; }

 private:
  std::shared_ptr<pugi::xml_document> dom_root_;
};

}  // namespace relvo
