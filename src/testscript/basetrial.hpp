// BaseTrial: what a testcase (Trial) and a subtest (Probe) share: timing,
// init info with the id, run info, sections, result, handler sections and
// lxhandler runs.
//
// The XML form and the tag are those of the two derived classes; a BaseTrial
// alone has no children list and writes its fields in constructor order.
#pragma once

#include <memory>
#include <string>

#include "initinfo/initinfo.hpp"
#include "runinfo/runinfo.hpp"
#include "testscript/result.hpp"
#include "testscript/stanza.hpp"
#include "toplevel/docnode.hpp"
#include "toplevel/id_index.hpp"

namespace relvo {

class BaseTrial : public DocNode {
 public:
  // Takes what the testcase and subtest requests pass on (tcid or subtcid,
  // pid, clienthost, logfilepath, module, postEnclosures, archivefile and
  // others are accepted and not stored) and hands it to the init info, which
  // keeps name, description, xref, path, id, variance, pargs and the
  // versions. The id name of the init info is never changed here. A given
  // `extra` mapping (free values such as "module") replaces the field
  // `extra`, which the element has only once given and never writes.
  void set_args(const Mapping& args) override;

  // Merges the given free tracking-service values into `vrekextra` (a later
  // value of a key replaces the earlier one). Never written to the XML.
  void set_vrekextra(const Mapping& args);

  // The section created for `id` (setup, test, cleanup or one of
  // `sections`), else null.
  StanzaPtr get_stanza(const Value& id) const;
  // Builds a section for `sectionid` from all the named values: "setup" and
  // "cleanup" go to those fields, "test" to `test`, any other id to
  // `sections`. Returns null (refuses) for a common-section id, a sectionid
  // that is no text, or a setup, test or cleanup field already taken. The
  // section is kept only when its set_args succeeded.
  StanzaPtr add_stanza(const Mapping& args);

  // The first handler section of `name` in the list for `tag`; a subtest
  // knows only "trialHandler".
  virtual DocNodePtr get_infrahandler(std::string_view tag, const Value& name) const;

  InitInfoPtr initinfo() const { return child_as<InitInfo>("initinfo"); }
  RunInfoPtr runinfo() const { return child_as<RunInfo>("runinfo"); }
  ResultPtr result() const { return child_as<Result>("result"); }
  List& sections() { return list_field("sections"); }
  const List& sections() const { return list_field("sections"); }
  List& trialhandlers() { return list_field("trialhandlers"); }
  List& lxhandlers() { return list_field("lxhandlers"); }
  Value vrekextra() const { return get("vrekextra"); }
  // The free values given as `extra`; none until given.
  Value extra() const { return get("extra"); }

  // The id name: the attribute `name` of the init info's id element.
  Value id_name() const;

  // Read from the init info at the time of the call.
  Value name() const;
  Value description() const;
  Value path() const;
  // Always "".
  Value module() const { return Value(""); }

  std::optional<Value> property(std::string_view name) const override;
  std::string module_path() const override { return "oxbench.relvo.testscript.basetrial"; }

  // The id name of a testcase or subtest (T) as the indexes read it; null
  // for other classes.
  template <class T>
  static const Value* id_name_of(const DocNode& e) {
    return dynamic_cast<const T*>(&e) ? id_name_ref(e) : nullptr;
  }
  static const Value* id_name_ref(const DocNode& e);

 protected:
  BaseTrial();
  // Sets the identity that the testcase and subtest constructors give.
  void set_identity(const Value& id, const char* idtypechoice);
  // The first handler section of `name` in this element's list `list_name`.
  DocNodePtr find_handler(std::string_view list_name, const Value& name) const;
  ListIndexes indexes_;
};

using BaseTrialPtr = std::shared_ptr<BaseTrial>;

}  // namespace relvo
