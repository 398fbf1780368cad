// Cohort and CohortId: a test group (a group of subtests run by a test
// script) and its id element. Record types: their fields are assigned
// directly.
//
// XML (constructor order, none left out):
//   <multitest> <starttime/> <stoptime/> <runtime/> <id/> <initinfo/>
//     <runinfo/> [setup test sections] <subtest/>... [cleanup] <result/>
//     <summary/> [lxhandlers pause] </multitest>
//   <id> <name/> [tcr vrek testplan md5] </id>
#pragma once

#include <memory>

#include "toplevel/docnode.hpp"

namespace relvo {

class CohortId : public DocNode {
 public:
  CohortId();
  std::string module_path() const override { return "oxbench.relvo.testscript.cohort"; }
};

class Cohort : public DocNode {
 public:
  Cohort();
  std::string module_path() const override { return "oxbench.relvo.testscript.cohort"; }
};

}  // namespace relvo
