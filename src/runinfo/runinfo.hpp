// RunInfo: the run information of a context (test suite, test script,
// testcase, subtest, section, common subsection, step, batch run, clean,
// test group, or an lxhandler inside a section).
//
// It collects what happened while the context ran, one list per kind of
// entry, and writes the entries inside one <runinfo> element in this order:
//
//   <runinfo>
//     <abort>...</abort>                 abort conditions met (Abort)
//     <comment>text</comment>            comments, one element each
//     <diag>text</diag>                  diagnostics, one element each
//     <error><info .../></error>         error entries (ErrorType)
//     <customTag name="n">v</customTag>  custom tags (CustomTag)
//     <pause>...</pause>                 pauses (Pause)
//   </runinfo>
//
// An empty run info writes an empty <runinfo/>.
#pragma once

#include <memory>
#include <string>

#include "toplevel/docnode.hpp"

namespace relvo {

class RunInfo : public DocNode {
 public:
  RunInfo();

  // Takes the keys it knows and ignores every other name (clienthost, pid,
  // the rest of a clause's values):
  //   abort               mapping of condition and abortfile: a new abort entry
  //   comment             text: one more comment
  //   diag                text: one more diagnostic
  //   error               mapping of cause and directory: a new error entry
  //   customTag/customtag mapping of name and value: a new custom tag
  //   pause               mapping of condition and pausefile: a new pause
  //   unpause             integer or text: ends the latest pause still running
  // The types of all given keys are checked, and every new entry is filled by
  // its own setter, before anything is filed: a call that fails files
  // nothing. A key given as none records nothing. Entries of successive
  // calls accumulate.
  void set_args(const Mapping& args) override;

  // The lists (PlainSeq elements for comments and diagnostics; their `items`
  // are the texts).
  DocNodePtr comments() const { return child_as<DocNode>("comments"); }
  DocNodePtr diags() const { return child_as<DocNode>("diags"); }
  // The texts of the comments and diagnostics, in the order given.
  List comment_items() const;
  List diag_items() const;
  const List& aborts() const { return list_field("aborts"); }
  const List& errors() const { return list_field("errors"); }
  const List& customtags() const { return list_field("customtags"); }
  const List& pauses() const { return list_field("pauses"); }

  std::string module_path() const override { return "oxbench.relvo.runinfo"; }
};

using RunInfoPtr = std::shared_ptr<RunInfo>;

}  // namespace relvo
