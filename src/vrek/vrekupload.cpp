#include "vrek/vrekupload.hpp"

#include "utils/paramguard.hpp"

namespace relvo {

VrekUpload::VrekUpload(const Mapping& args) {
  set_tag("post");
  const Value* status = args.find("status");
  set_field("status", status ? *status : Value(""));
  const Value* cmd = args.find("cmd");
  set_field("cmd", cmd ? *cmd : Value(""));
  set_field("error", args.get("error"));
}

void VrekUpload::set_args(const Mapping& args) {
  static const ArgsDef table{
      {"status", 0, Kind::Text}, {"cmd", 0, Kind::Text}, {"error", 0, Kind::Text}};
  ParamGuard::validate(table, args);
  for (const char* name : {"status", "cmd", "error"}) {
    if (const Value* v = args.find(name)) set_field(name, *v);
  }
}

}  // namespace relvo
