// The record of posting one test result record to the tracking service: the
// status of the post, the command, and the importer's error message when the
// import did not succeed.
//
// Schema type VrekUploadType: the sequence `status`, `cmd`, `error` (optional):
//   <post>
//     <status>failed</status>
//     <cmd>importer --db results</cmd>
//     <error>connection refused</error>
//   </post>
#pragma once

#include "toplevel/docnode.hpp"

namespace relvo {

class VrekUpload : public DocNode {
 public:
  // Takes `status` and `cmd` (each "" when missing) and `error` (none when
  // missing), unchecked; other names are ignored.
  explicit VrekUpload(const Mapping& args = {});

  std::string module_path() const override { return "oxbench.relvo.vrek.vrekupload"; }
  // set_args checks `status`, `cmd`, `error` (optional texts) first, then stores each one given.
  ArgsDef args_def() const override;
};

}  // namespace relvo
