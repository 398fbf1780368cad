#include "initinfo/id/vrekref.hpp"

#include "utils/paramguard.hpp"

namespace relvo {

VrekRef::VrekRef() {
  set_tag("vrek");
  set_field("case", Value());
  set_field("config", Value());
}

void VrekRef::set_args(const Mapping& args) {
  static const ArgsDef table{{"case", 0, Kind::Text}, {"config", 0, Kind::Text}};
  ParamGuard::validate(table, args);
  if (const Value* v = args.find("case")) set_field("case", *v);
  if (const Value* v = args.find("config")) set_field("config", *v);
}

}  // namespace relvo
