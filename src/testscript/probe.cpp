/*
 * Probe is a BaseTrial tagged "subtest" with the identity kind "subtc". It has a fixed child
 * order, and text_form labels it by its id name.
 */
#include "testscript/probe.hpp"

namespace relvo {

Probe::Probe(const Value& subtcid) {
  set_tag("subtest");
  set_identity(subtcid, "subtc");
}

const std::vector<std::string>* Probe::class_children() const {
  static const std::vector<std::string> names = {
      "starttime", "initinfo",      "runinfo",  "setup",   "test",       "sections", "cleanup",
      "result",    "trialhandlers", "stoptime", "runtime", "lxhandlers", "pause"};
  return &names;
}

std::string Probe::text_form() const { return "SubTest(id=" + str(id_name()) + ")"; }

}  // namespace relvo
