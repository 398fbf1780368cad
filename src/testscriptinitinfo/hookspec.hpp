// A handler that a test script declares for its harness: a procedure meant to
// run for testcases ("testcase", which covers subtests too) or for sections
// ("section") whose outcome matches `criteria`, a regular expression such as
// "fail|error". The declaration is only recorded, never run or evaluated.
//
//   <lxhandler>
//     <name>collect_logs</name>
//     <type>testcase</type>
//     <criteria>fail|error</criteria>
//   </lxhandler>
//
// A type other than exactly "testcase" or "section" is logged as an error on
// the logger "oxbench.relvo.testscriptinitinfo.hookspec" and refused with
// InvalidOptionError (fault code 104).
#pragma once

#include "core/logging.hpp"
#include "toplevel/docnode.hpp"

namespace relvo {

class HookSpec : public DocNode {
 public:
  static constexpr const char* logger_name = "oxbench.relvo.testscriptinitinfo.hookspec";

  // Takes `name` and `criteria` unchecked ("" when missing) and `type`
  // ("testcase" when missing) through the type check; other names are ignored.
  explicit HookSpec(const Mapping& args = {});

  std::string module_path() const override { return "oxbench.relvo.testscriptinitinfo.hookspec"; }
  // Checks `name`, `criteria` and `type` (optional texts) first; stores a given
  // `name`, then `criteria`; then a given `type` only when it passes the type
  // check (the other two stay stored when it does not).
  void set_args(const Mapping& args) override;

 private:
  // Logs and raises InvalidOptionError unless `type` is "testcase" or "section".
  void check_type(const Value& type) const;

  Logger& log_;
};

}  // namespace relvo
