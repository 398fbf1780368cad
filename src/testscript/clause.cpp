/*
 * Builds a common subsection. The constructor fixes the field order the XML writes, and set_args
 * routes each validated key to the field or child element that owns it, passing the whole mapping
 * to the run info. path and module derive from the cross-reference and from extra, and text_form
 * gives a short identifying string.
 */
#include "testscript/clause.hpp"

#include "core/pkgutils.hpp"
#include "infra.hpp"
#include "toplevel/named_args.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

const std::vector<std::string> Clause::valid_parents = {"commonSetup", "commonModify",
                                                        "commonVerify", "commonCleanup"};

Clause::Clause(const std::string& tag) {
  set_tag(tag);
  const DateTime start = get_time();
  set_field("starttime", start);
  declare_child<XRef>("xref");
  set_field("id", make_element<Id>());
  declare_field("name", "");
  declare_field("description", "");
  declare_child<LogFile>("logfile");
  declare_child<RunInfo>("runinfo");
  declare_child<Result>("result");
  // Stop is taken right after start in the constructor, so runtime begins as the construction
  // span.
  const DateTime stop = get_time();
  set_field("stoptime", stop);
  set_field("runtime", TimeSpan(stop - start));
  // Steps are kept here and looked up through indexes_, which get_stride passes along.
  declare_field("strides", List{});
  declare_field("extra", Mapping{});
}

void Clause::set_args(const Mapping& args) {
  static const ArgsDef table = {
      {"logfile", 0, Kind::Mapping},   {"name", 0, Kind::Text},
      {"description", 0, Kind::Text},  {"xref", 0, Kind::Mapping},
      {"id", 0, Kind::Mapping},        {"abort", 0, Kind::Mapping},
      {"comment", 0, Kind::Text},      {"diag", 0, Kind::Text},
      {"error", 0, Kind::Mapping},     {"customtag", 0, Kind::Mapping},
      {"pause", 0, Kind::Mapping},     {"unpause", 0, {Kind::Int, Kind::Text}},
      {"extra", 0, Kind::Mapping},
  };
  ParamGuard::validate(table, args);

  if (const Value* v = args.find("logfile")) logfile()->set_args(named_args(*v, "logfile"));
  if (const Value* v = args.find("name")) set_field("name", *v);
  if (const Value* v = args.find("description")) {
    set_field("description", v->truthy() ? *v : Value(""));
  }
  if (const Value* v = args.find("xref")) xref()->set_args(named_args(*v, "xref"));
  // The run-info keys (abort, comment, diag, error, customtag, pause,
  // unpause) reach the run info, which ignores the other names.
  runinfo()->set_args(args);
  if (const Value* v = args.find("id")) id()->set_args(named_args(*v, "id"));
  // result has no row in the table, so its type is left to the result element's own setter.
  if (const Value* v = args.find("result")) result()->set_args(named_args(*v, "result"));
  // extra is replaced whole, not merged: {module: "m"} followed by {a: 1} leaves no module entry.
  if (const Value* v = args.find("extra")) set_field("extra", *v);
}

Value Clause::path() const {
  auto x = xref();
  // A missing xref child gives "" rather than none.
  return x ? x->get("file") : Value("");
}

Value Clause::module() const {
  const Value extra = get("extra");
  if (extra.is_mapping()) {
    // For example, extra {module: "bgp"} gives "bgp"; an extra that is not a mapping, such as
    // none, gives "".
    if (const Value* m = extra.as_mapping().find("module")) return *m;
  }
  return Value("");
}

std::optional<Value> Clause::property(std::string_view name) const {
  if (name == "path") return path();
  if (name == "module") return module();
  return DocNode::property(name);
}

std::string Clause::text_form() const {
  auto i = id();
  const Value id_name = i ? i->name() : Value();
  // For example, id name "init" and name "Connect" give SubSection(id='init', name='Connect').
  return "SubSection(id='" + str(id_name) + "', name='" + str(name()) + "')";
}

}  // namespace relvo
