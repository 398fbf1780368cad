// Trial: one testcase of a test script.
//
// XML, in the order of `children`: the pre-testcase handler sections come
// before starttime and the post-testcase ones after runtime:
//   <testcase>
//     <pretestcaseHandler/>... <starttime/> <initinfo/> <runinfo/> <setup/>
//     <section name=test/> <section/>... <subtest/>... <cleanup/> <result/>
//     <trialHandler/>... <stoptime/> <runtime/> <posttestcaseHandler/>...
//     <lxhandler/>... <pause/>
//   </testcase>
#pragma once

#include <memory>
#include <string>

#include "testscript/basetrial.hpp"
#include "testscript/probe.hpp"

namespace relvo {

class Trial : public BaseTrial {
 public:
  // Where the logging wrapper of its lookups writes.
  static constexpr const char* logger_name = "oxbench.relvo.testscript.trial";

  // The id is kept unchanged as the init info's id name and idtypevalue;
  // idtypechoice is "tc". The other named values (without `tcid`) go to
  // set_args; whatever it raises reaches the caller.
  explicit Trial(const Value& tcid, const Mapping& args = {});

  // Checks subtcid (mandatory text), variance and name (texts), xref and id
  // (mappings); builds a subtest for subtcid, fills it with all the named
  // values and appends it when that succeeded. Does not look for an existing
  // subtest of that id.
  ProbePtr add_subtest(const Mapping& args);
  // The first subtest whose id name equals `id` ("1" is not 1).
  ProbePtr get_subtest(const Value& id) const;
  // True without subtests or when the last subtest is stopped.
  bool is_last_subtest_closed() const;

  // Searches "pretestcaseHandler", "posttestcaseHandler" or "trialHandler"
  // sections (exact tag); any other tag finds nothing. Wrapped by log_it.
  DocNodePtr get_infrahandler(std::string_view tag, const Value& name) const override;

  const List& subtests() const { return list_field("subtests"); }
  List& pretestcasehandlers() { return list_field("pretestcasehandlers"); }
  List& posttestcasehandlers() { return list_field("posttestcasehandlers"); }

  // "Testcase(id=<id name>)"
  std::string text_form() const override;
  const std::vector<std::string>* class_children() const override;
  std::string module_path() const override { return "oxbench.relvo.testscript.trial"; }
};

using TrialPtr = std::shared_ptr<Trial>;

}  // namespace relvo
