/*
 * Runtime starts as none, which generate_dom skips until stop computes it; init and run info are
 * fresh elements.
 */
#include "testsuite/clean.hpp"

#include "core/pkgutils.hpp"

namespace relvo {

Clean::Clean() {
  set_tag("clean");
  set_field("starttime", get_time());
  set_field("initinfo", make_element<InitInfo>());
  set_field("runinfo", make_element<RunInfo>());
  set_field("stoptime", get_time());
  set_field("runtime", Value());
}

}  // namespace relvo
