/*
 * Builds an empty dzx element: a fresh image, plus blank options and timeout fields.
 */
#include "yxo/wyxo/dzx.hpp"

#include "infra.hpp"

namespace relvo {

DZX::DZX() {
  set_tag("dzx");
  set_field("image", make_element<Image>());
  set_field("options", "");
  set_field("timeout", "");
}

}  // namespace relvo
