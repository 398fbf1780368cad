// Stanza: one section of a test script: a common section (common setup,
// verify, cleanup, modify) or a setup, cleanup or custom-named section of a
// testcase or subtest.
//
// XML, in the order of `children` (lists inline, none left out):
//   <section>   (or setup, cleanup, commonSetup, ...)
//     <starttime/> <name/> <description/> <xref/> <logfile/> <runinfo/>
//     <checkpoint/>... <result/> <stoptime/> <runtime/> <lxhandler/>...
//     <pause/> <subSection/>... <step/>...
//   </section>
// `extra` is never written.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runinfo/runinfo.hpp"
#include "testscript/clause.hpp"
#include "testscript/result.hpp"
#include "testscript/stride.hpp"
#include "toplevel/docnode.hpp"

namespace relvo {

class Stanza : public DocNode {
 public:
  static const std::vector<std::string> common_section_tags;
  static const std::vector<std::string> valid_section_tags;
  static bool is_common_section_tag(std::string_view tag);

  // A tag outside valid_section_tags (exact case) gives the tag "section";
  // the given text is the section's name either way.
  explicit Stanza(const std::string& tag = "section");

  // Checks its ten rows first (xref, logfile, runinfo, checkpoint, result,
  // lxhandlers, clauses, extra as mappings; pause, description as texts),
  // then in this order: name (only for the tag "section"), xref, logfile and
  // runinfo to those elements, one new checkpoint from a checkpoint mapping,
  // result to the result element, extra replaces extra (none counts as an
  // empty mapping), description into extra (none or "" as ""). lxhandlers,
  // pause and clauses pass the check and are not stored: handler runs,
  // pauses and clauses have requests of their own. A failure in a later step
  // leaves the earlier ones applied.
  void set_args(const Mapping& args) override;

  // Checks variance (text), name (mandatory text), xref and id (mappings);
  // builds a clause named `name`, whose id element carries the same name,
  // fills it with all the named values and appends it when that succeeded.
  ClausePtr add_clause(const Mapping& args);
  // The first clause whose id name equals `tcid`.
  ClausePtr get_clause(const Value& tcid) const;

  StridePtr add_stride(const Mapping& args) { return add_stride_to(list_field("strides"), args); }
  StridePtr get_stride(const Value& tsid) const { return find_stride(strides(), tsid, indexes_); }

  // True without clauses or when the last clause is stopped.
  bool is_last_clause_closed() const;

  const List& clauses() const { return list_field("clauses"); }
  const List& strides() const { return list_field("strides"); }
  const List& checkpoints() const { return list_field("checkpoints"); }
  List& lxhandlers() { return list_field("lxhandlers"); }
  ResultPtr result() const { return child_as<Result>("result"); }
  RunInfoPtr runinfo() const { return child_as<RunInfo>("runinfo"); }
  DocNodePtr xref() const { return child_as<DocNode>("xref"); }
  DocNodePtr logfile() const { return child_as<DocNode>("logfile"); }
  Value name() const { return get("name"); }

  // extra['description'], "" when missing.
  Value description() const;
  // The cross-reference's file ("" while none was set).
  Value path() const;
  // extra['module'], "" when missing.
  Value module() const;

  // The id the section was created for (the constructor's tag argument);
  // containers find their sections by it.
  const std::string& section_id() const { return section_id_.as_text(); }
  // The same id as a value, for the containers' indexes; null for other classes.
  static const Value* id_of(const DocNode& e);

  // "Stanza(tag='<tag>', name='<name>')", with an empty name when none.
  std::string text_form() const override;
  std::optional<Value> property(std::string_view name) const override;
  const std::vector<std::string>* class_children() const override;
  std::string module_path() const override { return "oxbench.relvo.testscript.stanza"; }

 private:
  Value extra_entry(std::string_view key) const;
  const Value section_id_;
  ListIndexes indexes_;
};

using StanzaPtr = std::shared_ptr<Stanza>;

}  // namespace relvo
