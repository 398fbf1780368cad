#include "tsinitinfo/zeltree/zelbundle.hpp"

#include "utils/paramguard.hpp"

namespace relvo {

ZELBundle::ZELBundle(const Mapping& args) {
  set_tag("package");
  set_field("name", args.get("name"));
  set_field("version", args.get("version"));
}

void ZELBundle::set_args(const Mapping& args) {
  static const ArgsDef table{{"name", 0, Kind::Text}, {"version", 0, Kind::Text}};
  ParamGuard::validate(table, args);
  if (const Value* v = args.find("name")) set_field("name", *v);
  if (const Value* v = args.find("version")) set_field("version", *v);
}

}  // namespace relvo
