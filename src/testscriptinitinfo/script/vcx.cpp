#include "testscriptinitinfo/script/vcx.hpp"

#include "utils/paramguard.hpp"

namespace relvo {

VCX::VCX(const Mapping& args) {
  set_tag("vcx");
  const Value* root = args.find("root");
  set_field("root", root ? *root : Value(""));
  const Value* repository = args.find("repository");
  set_field("repository", repository ? *repository : Value(""));
}

void VCX::set_args(const Mapping& args) {
  static const ArgsDef table{{"root", 0, Kind::Text}, {"repository", 0, Kind::Text}};
  ParamGuard::validate(table, args);
  if (const Value* v = args.find("root")) set_field("root", *v);
  if (const Value* v = args.find("repository")) set_field("repository", *v);
}

}  // namespace relvo
