// Clause: a common subsection, inside one of the four common sections of a
// test script (common setup, modify, verify, cleanup).
//
// XML (no children list: the constructor's field order):
//   <subSection>
//     <starttime/> <xref/> <id name="..."/> <name/> <description/>
//     <logfile/> <runinfo/> <result/> <stoptime/> <runtime/>
//     <step>...</step>...      its steps, before extra
//     <extra>{...}</extra>
//   </subSection>
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "initinfo/initinfo.hpp"
#include "runinfo/runinfo.hpp"
#include "testscript/result.hpp"
#include "testscript/stride.hpp"
#include "toplevel/docnode.hpp"

namespace relvo {

class Clause : public DocNode {
 public:
  // The section tags under which a clause may be opened.
  static const std::vector<std::string> valid_parents;

  explicit Clause(const std::string& tag = "subSection");

  // Checks its thirteen rows first (logfile, xref, id, abort, error,
  // customtag, pause, extra as mappings; name, description, comment, diag as
  // texts; unpause as integer or text), then in this order: logfile to the
  // log file, name, description (none or "" as ""), xref to the
  // cross-reference, every named value to the run info, id to the id
  // element, result to the result element, extra replaces extra (none leaves
  // the clause without extra). A failure in a later step leaves the earlier
  // ones applied.
  void set_args(const Mapping& args) override;

  StridePtr add_stride(const Mapping& args) { return add_stride_to(list_field("strides"), args); }
  StridePtr get_stride(const Value& tsid) const { return find_stride(strides(), tsid, indexes_); }

  const List& strides() const { return list_field("strides"); }
  std::shared_ptr<Id> id() const { return child_as<Id>("id"); }
  ResultPtr result() const { return child_as<Result>("result"); }
  RunInfoPtr runinfo() const { return child_as<RunInfo>("runinfo"); }
  DocNodePtr xref() const { return child_as<DocNode>("xref"); }
  DocNodePtr logfile() const { return child_as<DocNode>("logfile"); }
  Value name() const { return get("name"); }

  // The cross-reference's file ("" unless set).
  Value path() const;
  // extra['module'], "" when extra has none.
  Value module() const;

  // "SubSection(id='<id name>', name='<name>')"
  std::string text_form() const override;
  std::optional<Value> property(std::string_view name) const override;
  std::string module_path() const override { return "oxbench.relvo.testscript.clause"; }

 private:
  ListIndexes indexes_;
};

using ClausePtr = std::shared_ptr<Clause>;

}  // namespace relvo
