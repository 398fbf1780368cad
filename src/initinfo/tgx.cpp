/*
 * Builds the tgx element, storing a false value as the empty text.
 */
#include "initinfo/tgx.hpp"

namespace relvo {

TGX::TGX(const Value& value) {
  set_tag("tgx");
  set_field("value", value.truthy() ? value : Value(""));
}

}  // namespace relvo
