/*
 * args_def drives DocNode::set_args, which validates the table and stores given values, none
 * included.
 */
#include "testsuite/stopmark.hpp"

#include "utils/paramguard.hpp"

namespace relvo {

StopMark::StopMark() {
  set_tag("abort");
  set_field("time", "");
  set_field("type", "");
}

ArgsDef StopMark::args_def() const { return {{"time", 0, Kind::Text}, {"type", 0, Kind::Text}}; }

}  // namespace relvo
