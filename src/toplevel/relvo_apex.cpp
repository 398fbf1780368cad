/*
 * Builds the report root. The constructor fixes the namespace attributes and a new test suite;
 * generate_dom writes them and the suite into a fresh document.
 */
#include "toplevel/relvo_apex.hpp"

#include "core/xml_printer.hpp"

namespace relvo {

namespace {
std::string& namespace_setting() {
  static std::string uri = "http://www.oxbench.com/relvo/ResultsDetails";
  return uri;
}
}  // namespace

const std::string& Relvo::schema_namespace() { return namespace_setting(); }
void Relvo::set_schema_namespace(std::string uri) { namespace_setting() = std::move(uri); }

Relvo::Relvo() {
  set_tag("relvo");
  set_field("testsuite", make_element<TestSuite>());
  // The namespace is read once here, so set_schema_namespace affects only roots built afterwards.
  set_field("NSMAP", Mapping{{"xmlns", schema_namespace()},
                             {"xmlns:xsi", xsi_namespace},
                             {"xmlns:schemaLocation", schema_namespace() + ".xsd"}});
}

std::shared_ptr<pugi::xml_document> Relvo::generate_dom() {
  auto doc = std::make_shared<pugi::xml_document>();
  pugi::xml_node root = append_xml_element(*doc, get_tag());
  for (const auto& a : field("NSMAP").as_mapping()) append_xml_attribute(root, a.key, str(a.value));
  if (auto suite = child_as<DocNode>("testsuite")) suite->generate_dom(root);
  // Reached only when the suite wrote without throwing, so a failed build keeps the previous
  // document.
  dom_root_ = doc;
  return doc;
}

}  // namespace relvo
