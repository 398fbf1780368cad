/*
 * Builds an empty yxorun element: a fresh image, then four blank text fields.
 */
#include "yxo/yxorun.hpp"

#include "infra.hpp"

namespace relvo {

YXORun::YXORun() {
  set_tag("yxorun");
  set_field("image", make_element<Image>());
  for (const char* name : {"appid", "options", "timeout", "device"}) set_field(name, "");
}

}  // namespace relvo
