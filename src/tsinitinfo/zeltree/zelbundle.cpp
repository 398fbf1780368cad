/*
 * Holds a package's name and version under the tag package, copied from the arguments unchecked.
 */
#include "tsinitinfo/zeltree/zelbundle.hpp"

#include "utils/paramguard.hpp"

namespace relvo {

ZELBundle::ZELBundle(const Mapping& args) {
  set_tag("package");
  set_field("name", args.get("name"));
  set_field("version", args.get("version"));
}

ArgsDef ZELBundle::args_def() const { return {{"name", 0, Kind::Text}, {"version", 0, Kind::Text}}; }

}  // namespace relvo
