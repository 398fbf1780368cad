// One batch run of a test suite: the level between the suite and its test
// scripts. It holds, in this written order, its start time, run info, the test
// scripts in the order they were added, a result, stop time and run time:
//   <batchrun>
//     <starttime>2026-12-14T12:00:00</starttime>
//     <runinfo>...</runinfo>
//     <testscript>...</testscript>   (none to many)
//     <result mode="auto"/>
//     <stoptime>2026-12-14T12:10:00</stoptime>
//     <runtime>0:10:00</runtime>
//   </batchrun>
// The written order comes from the class's children list, not from the order
// the constructor assigns the fields (runinfo second, result after the scripts).
// A batch run that is never stopped writes the stop and run time of its
// construction.
#pragma once

#include <optional>

#include "toplevel/docnode.hpp"

namespace relvo {

class BatchRun : public DocNode {
 public:
  // Reads the clock twice: first for `starttime`, then for `stoptime`.
  BatchRun();

  std::string module_path() const override { return "oxbench.relvo.testsuite.batchrun"; }
  const std::vector<std::string>* class_children() const override;
  bool offers_setter() const override { return false; }

  // Appends `ts` to the test scripts; then, when `taskid` is true (a non-empty
  // text), hands it to the test script's set_args as `taskid`. A failure of
  // that set_args reaches the caller with the test script already appended.
  // Throws std::invalid_argument for a null test script.
  void add_testscript(const DocNodePtr& ts, const Value& taskid = "");
  // True without test scripts, else whether the last one is stopped.
  bool is_last_testscript_closed() const;

  // Checks the named values of a batch-run stop: `num_tasks`, when given,
  // must be a number (integer or real); anything else, none included, raises
  // TypeMismatchError. Nothing is changed either way.
  static void check_stop_args(const Mapping& named);
  // The suite weight that the batch-run stop sets: the number of test scripts
  // divided by `num_tasks`, as a real number (3 scripts of 4 tasks give 0.75);
  // nothing when `num_tasks` is missing or not above 0, or when the quotient
  // is no finite number. Checks the named values first (check_stop_args).
  std::optional<double> stop_weight(const Mapping& named) const;

  List& testscripts() { return list_field("testscripts"); }
  const List& testscripts() const { return list_field("testscripts"); }
  DocNodePtr result() const { return child_as<DocNode>("result"); }
  DocNodePtr runinfo() const { return child_as<DocNode>("runinfo"); }
};

}  // namespace relvo
