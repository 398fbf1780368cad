#include "testscriptinitinfo/script/vcx.hpp"

#include "utils/paramguard.hpp"

namespace relvo {

VCX::VCX(const Mapping& args) {
  set_tag("vcx");
  set_field("root", "");
  set_field("repository", "");
  store_given(args, {"root", "repository"});
}

ArgsDef VCX::args_def() const { return {{"root", 0, Kind::Text}, {"repository", 0, Kind::Text}}; }

}  // namespace relvo
