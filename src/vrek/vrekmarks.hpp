// One global attribute of a run for the test-results tracking service: a name
// with a text value, held in order in the `attributes` list of the test suite's
// tracking-service container.
//
// Schema element `attribute` (any number), text content, one attribute `name`:
//   <attribute name="platform">x86</attribute>
// Same behaviour as CustomTag (runinfo/customtag.hpp), under its own tag. The
// export reads the `name` entry of the attribute map and the `value` field.
#pragma once

#include "runinfo/customtag.hpp"

namespace relvo {

// The name under which the tracking-service export's global record keeps the
// suite's archive file, as the mapping {'archive_file': path}. No global
// attribute may take it: its text value would stand where that mapping
// belongs, and the export could not be built.
inline constexpr const char* kArchiveRecordName = "custom_attr_c";

class VrekAttribute : public DocNode {
 public:
  explicit VrekAttribute(const Mapping& args = {});

  std::string module_path() const override { return "oxbench.relvo.vrek.vrekmarks"; }
  void set_args(const Mapping& args) override { named_value::set_args(*this, args); }
  void generate_dom(pugi::xml_node parent) const override { named_value::generate_dom(*this, parent); }
  bool has_own_form() const override { return true; }

  Value name() const { return named_value::name(*this); }
  Value value() const { return get("value"); }
};

}  // namespace relvo
