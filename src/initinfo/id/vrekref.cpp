/*
 * Makes the vrek element with case and config as none; both are optional texts.
 */
#include "initinfo/id/vrekref.hpp"

#include "utils/paramguard.hpp"

namespace relvo {

VrekRef::VrekRef() {
  set_tag("vrek");
  set_field("case", Value());
  set_field("config", Value());
}

ArgsDef VrekRef::args_def() const { return {{"case", 0, Kind::Text}, {"config", 0, Kind::Text}}; }

}  // namespace relvo
