/*
 * Builds a VrekUpload under the tag "post": it sets defaults for `status`, `cmd` and `error`, then
 * keeps the given ones; args_def lists all three as texts for set_args to check.
 */
#include "vrek/vrekupload.hpp"

#include "toplevel/named_args.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

VrekUpload::VrekUpload(const Mapping& args) {
  set_tag("post");
  set_field("status", "");
  set_field("cmd", "");
  set_field("error", Value());
  store_given_keep_none(*this, args, {"status", "cmd", "error"});
}

ArgsDef VrekUpload::args_def() const {
  return {{"status", 0, Kind::Text}, {"cmd", 0, Kind::Text}, {"error", 0, Kind::Text}};
}

}  // namespace relvo
