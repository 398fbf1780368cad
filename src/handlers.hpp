// Handler elements: a handler procedure run inside a testcase, subtest or
// section (LXHandler), a section run by an infrastructure handler of the job
// (InfraHandlerSection) and the init info holding that section's log file.
#pragma once

#include "toplevel/docnode.hpp"

namespace relvo {

// One run of a handler procedure. Children: starttime, name, condition,
// runinfo (once the server gives it one), stoptime, runtime.
class LXHandler : public DocNode {
 public:
  // The tag when it is a non-empty text, else "lxhandler".
  explicit LXHandler(const Value& tag = Value());

  ArgsDef args_def() const override;  // name, condition: optional texts
  std::string module_path() const override { return "oxbench.relvo.handlers"; }
};

// The init info of an infrastructure handler section: its log file.
class InfraHandlerInitInfo : public DocNode {
 public:
  // The tag is accepted and not used: it is always "initinfo".
  explicit InfraHandlerInitInfo(const Value& tag = Value());

  bool offers_setter() const override { return false; }

  std::string module_path() const override { return "oxbench.relvo.handlers"; }
};

// One section run by an infrastructure handler (setupHandler, prerunHandler, ...).
// Children: name, starttime, error (when set), stoptime, runtime, runinfo, initinfo.
// Its log-file slice is the log file of its init info.
class InfraHandlerSection : public DocNode {
 public:
  // The tag when true, else "infrahandler"; the name when true, else "noname".
  explicit InfraHandlerSection(const Value& tag = Value(), const Value& name = Value());

  // InfraHandlerSection(tag='setupHandler', name='noname')
  std::string text_form() const override;
  bool offers_setter() const override { return false; }
  std::string module_path() const override { return "oxbench.relvo.handlers"; }
};

}  // namespace relvo
