#include "yxo/yxoboot.hpp"

#include "infra.hpp"

namespace relvo {

YXOBoot::YXOBoot() {
  set_tag("initinfo");
  for (const char* name : {"appid", "options", "timeout", "path", "host"}) set_field(name, "");
  set_field("image", std::make_shared<Image>());
  set_field("logfile", std::make_shared<LogFile>());
}

}  // namespace relvo
