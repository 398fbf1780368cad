/*
 * store_given_keep_none runs after the two empty defaults, so only names the mapping gives
 * overwrite them; args_def drives DocNode::set_args.
 */
#include "testscriptinitinfo/script/vcx.hpp"

#include "toplevel/named_args.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

VCX::VCX(const Mapping& args) {
  set_tag("vcx");
  set_field("root", "");
  set_field("repository", "");
  store_given_keep_none(*this, args, {"root", "repository"});
}

ArgsDef VCX::args_def() const { return {{"root", 0, Kind::Text}, {"repository", 0, Kind::Text}}; }

}  // namespace relvo
