/*
 * Builds an empty initinfo element: five blank text fields, then a fresh image and a fresh log
 * file element.
 */
#include "yxo/yxoboot.hpp"

#include "infra.hpp"

namespace relvo {

YXOBoot::YXOBoot() {
  set_tag("initinfo");
  for (const char* name : {"appid", "options", "timeout", "path", "host"}) set_field(name, "");
  set_field("image", make_element<Image>());
  set_field("logfile", make_element<LogFile>());
}

}  // namespace relvo
