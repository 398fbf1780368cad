/*
 * Stride is a step element that can hold further steps to any depth. The constructor sets default
 * fields and children. set_args checks the named values, then stores the step's own fields and
 * hands the rest on to child elements. add_stride_to and find_stride are shared by every holder of
 * steps. Each holder passes its own strides list and indexes_.
 */
#include "testscript/stride.hpp"

#include <algorithm>

#include "core/pkgutils.hpp"
#include "infra.hpp"
#include "toplevel/named_args.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

const std::vector<std::string> Stride::valid_section_tags = {"step"};

Stride::Stride(const std::string& tag) {
  declare_field("name", "step");
  // The name is declared as "step" and then overwritten with the argument, so Stride("login") is
  // named "login" but tagged "step".
  set_field("name", tag);
  const auto& valid = valid_section_tags;
  set_tag(std::find(valid.begin(), valid.end(), tag) != valid.end() ? tag : "step");
  // The default id is "step1" and the default index is "0", both as texts.
  declare_field("id", "step1");
  declare_field("index", "0");
  declare_field("description", "");
  declare_field("continue_", false);
  set_field("starttime", get_time());
  declare_child<XRef>("xref");
  declare_child<LogFile>("logfile");
  declare_child<RunInfo>("runinfo");
  declare_child<Result>("result");
  set_field("stoptime", get_time());
  declare_field("runtime", Value());
  declare_field("extra", Mapping{});
  declare_field("strides", List{});
}

void Stride::set_args(const Mapping& args) {
  static const ArgsDef table = {
      {"xref", 0, Kind::Mapping},   {"id", 0, Kind::Text},
      {"name", 0, Kind::Text},      {"index", 0, Kind::Text},
      {"continue_", 0, Kind::Bool}, {"logfile", 0, Kind::Mapping},
      {"runinfo", 0, Kind::Mapping}, {"result", 0, Kind::Mapping},
      {"extra", 0, Kind::Mapping},  {"description", 0, Kind::Text},
  };
  ParamGuard::validate(table, args);

  const bool is_step = get_tag() == "step";
  // The id, name, index and continue_ fields are applied only while the tag is "step".
  if (is_step) {
    if (const Value* v = args.find("id")) {
      // Holders find their steps by id: an indexed step that changes it says so.
      if (indexed() && !(get("id") == *v)) IdIndex::note_id_change();
      set_field("id", *v);
    }
    if (const Value* v = args.find("name")) {
      set_field("name", *v);
      // A given name also becomes the description field.
      set_field("description", *v);
    }
    if (const Value* v = args.find("index")) set_field("index", *v);
    if (const Value* v = args.find("continue_")) set_field("continue_", *v);
  }
  if (const Value* v = args.find("xref")) {
    const Mapping& x = named_args(*v, "xref");
    xref()->set_args(x);
    // The cross-reference's file is also kept among the step's extra values.
    if (const Value* file = x.find("file")) field("extra").as_mapping().set("line", *file);
  }
  if (const Value* v = args.find("logfile")) logfile()->set_args(named_args(*v, "logfile"));
  if (const Value* v = args.find("runinfo")) runinfo()->set_args(named_args(*v, "runinfo"));
  if (const Value* v = args.find("result")) result()->set_args(named_args(*v, "result"));
  store_extra(*this, args);
}

StridePtr add_stride_to(List& strides, const Mapping& args) {
  static const ArgsDef table = {
      {"id", 1, Kind::Text},
      {"name", 1, Kind::Text},
  };
  // This check only requires id and name; set_args then checks all entries against the full table.
  ParamGuard::validate(table, args);
  auto step = make_element<Stride>();
  step->set_args(args);
  // The step is appended only after set_args returned.
  strides.push_back(step);
  return step;
}

namespace {

// The raw id field is compared, so the text "1" and the number 1 differ; non-Stride entries yield
// null.
const Value* step_id(const DocNode& e) { return dynamic_cast<const Stride*>(&e) ? e.peek_field("id") : nullptr; }

}  // namespace

StridePtr find_stride(const List& strides, const Value& tsid, const ListIndexes& indexes) {
  return std::static_pointer_cast<Stride>(indexes.find("strides", strides, tsid, step_id));
}

StridePtr Stride::add_stride(const Mapping& args) { return add_stride_to(list_field("strides"), args); }

StridePtr Stride::get_stride(const Value& tsid) const { return find_stride(strides(), tsid, indexes_); }

}  // namespace relvo
