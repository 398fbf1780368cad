// Stride: one step of a test, inside a section, a common subsection or
// another step; steps nest to any depth.
//
// XML (no children list: the constructor's field order):
//   <step>
//     <name/> <id/> <index/> <description/> <continue_/> <starttime/>
//     <xref/> <logfile/> <runinfo/> <result/> <stoptime/> <runtime/>
//     <extra>{...}</extra>
//     <step>...</step>...      the nested steps, after extra
//   </step>
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runinfo/runinfo.hpp"
#include "testscript/result.hpp"
#include "toplevel/docnode.hpp"
#include "toplevel/id_index.hpp"

namespace relvo {

class Stride;
using StridePtr = std::shared_ptr<Stride>;

class Stride : public DocNode {
 public:
  // The only tag a step bears.
  static const std::vector<std::string> valid_section_tags;

  // A tag other than "step" becomes the step's name; the tag stays "step".
  explicit Stride(const std::string& tag = "step");

  // Checks xref, logfile, runinfo, result, extra (mappings), id, name, index,
  // description (texts) and continue_ (boolean) first; then stores id, name
  // (also as description), index and continue_, hands xref (keeping a given
  // file under extra['line']), logfile, runinfo and result on to those
  // elements, replaces extra, and puts description into extra. A failure in
  // a later step leaves the earlier ones applied. An extra given as none
  // counts as an empty mapping.
  void set_args(const Mapping& args) override;

  // Checks id and name (mandatory texts), builds a step from all the named
  // values and appends it; the step is appended only when its set_args
  // succeeded.
  StridePtr add_stride(const Mapping& args);
  // The first direct child step whose id equals `tsid` ("1" is not 1).
  StridePtr get_stride(const Value& tsid) const;

  const List& strides() const { return list_field("strides"); }
  ResultPtr result() const { return child_as<Result>("result"); }
  RunInfoPtr runinfo() const { return child_as<RunInfo>("runinfo"); }
  DocNodePtr xref() const { return child_as<DocNode>("xref"); }
  DocNodePtr logfile() const { return child_as<DocNode>("logfile"); }
  Value id() const { return get("id"); }
  Value name() const { return get("name"); }
  Value index() const { return get("index"); }
  const Mapping& extra() const { return field("extra").as_mapping(); }

  std::string module_path() const override { return "oxbench.relvo.testscript.stride"; }

 private:
  ListIndexes indexes_;
};

// Shared by every holder of steps (step, common subsection, section).
StridePtr add_stride_to(List& strides, const Mapping& args);
// The first step of the holder's list whose id equals `tsid`, through the
// holder's indexes.
StridePtr find_stride(const List& strides, const Value& tsid, const ListIndexes& indexes);

}  // namespace relvo
