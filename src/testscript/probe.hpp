// Probe: one subtest of a testcase.
//
// XML, in the order of `children`:
//   <subtest>
//     <starttime/> <initinfo/> <runinfo/> <setup/> <section name=test/>
//     <section/>... <cleanup/> <result/> <trialHandler/>... <stoptime/>
//     <runtime/> <lxhandler/>... <pause/>
//   </subtest>
#pragma once

#include <memory>
#include <string>

#include "testscript/basetrial.hpp"

namespace relvo {

class Probe : public BaseTrial {
 public:
  // The id is kept unchanged (a text stays a text, a number a number) as the
  // init info's id name and idtypevalue; idtypechoice is "subtc".
  explicit Probe(const Value& subtcid);

  // "SubTest(id=<id name>)"
  std::string text_form() const override;
  const std::vector<std::string>* class_children() const override;
  std::string module_path() const override { return "oxbench.relvo.testscript.probe"; }
};

using ProbePtr = std::shared_ptr<Probe>;

}  // namespace relvo
