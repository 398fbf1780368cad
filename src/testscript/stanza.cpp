/*
 * Stanza is a section element built from a tag. The tag fixes its XML tag, its name and the id
 * that containers look it up by. set_args checks the named values, then hands them on to child
 * elements or stores them in fields. add_clause and add_stride append new children, and get_clause
 * and get_stride find them through the per-list indexes in indexes_. Computed properties read the
 * extra mapping and the cross-reference.
 */
#include "testscript/stanza.hpp"

#include <algorithm>

#include "core/pkgutils.hpp"
#include "infra.hpp"
#include "initinfo/initinfo.hpp"
#include "toplevel/named_args.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

// TestScript keeps one list per tag here and searches them in this order.
const std::vector<std::string> Stanza::common_section_tags = {"commonSetup", "commonVerify",
                                                              "commonCleanup", "commonModify"};
const std::vector<std::string> Stanza::valid_section_tags = {
    "setup", "cleanup", "section", "commonSetup", "commonVerify", "commonCleanup", "commonModify"};

bool Stanza::is_common_section_tag(std::string_view tag) {
  return std::find(common_section_tags.begin(), common_section_tags.end(), tag) !=
         common_section_tags.end();
}

// section_id_ keeps the raw argument even when the tag falls back, so Stanza("login") has tag
// "section", name "login" and id "login".
Stanza::Stanza(const std::string& tag) : section_id_(Value(tag)) {
  set_field("name", tag);
  const auto& valid = valid_section_tags;
  set_tag(std::find(valid.begin(), valid.end(), tag) != valid.end() ? tag : "section");
  // Both times are stamped at construction; the stop time is meant to be overwritten later.
  set_field("starttime", get_time());
  declare_child<XRef>("xref");
  declare_child<LogFile>("logfile");
  declare_child<RunInfo>("runinfo");
  declare_field("checkpoints", List{});
  declare_child<Result>("result");
  set_field("stoptime", get_time());
  declare_field("runtime", Value());
  declare_field("lxhandlers", List{});
  declare_field("pause", Value());
  declare_field("clauses", List{});
  declare_field("strides", List{});
  declare_field("extra", Mapping{});
}

const std::vector<std::string>* Stanza::class_children() const {
  static const std::vector<std::string> names = {
      "starttime", "name",     "description", "xref",     "logfile",    "runinfo", "checkpoints",
      "result",    "stoptime", "runtime",     "lxhandlers", "pause",    "clauses", "strides"};
  return &names;
}

void Stanza::set_args(const Mapping& args) {
  static const ArgsDef table = {
      {"xref", 0, Kind::Mapping},       {"logfile", 0, Kind::Mapping},
      {"runinfo", 0, Kind::Mapping},    {"checkpoint", 0, Kind::Mapping},
      {"result", 0, Kind::Mapping},     {"lxhandlers", 0, Kind::Mapping},
      {"pause", 0, Kind::Text},         {"clauses", 0, Kind::Mapping},
      {"extra", 0, Kind::Mapping},      {"description", 0, Kind::Text},
  };
  ParamGuard::validate(table, args);

  if (const Value* v = args.find("name")) {
    // Setup, cleanup and common sections keep their tag as name; a given name is dropped for them.
    if (get_tag() == "section") set_field("name", *v);
  }
  if (const Value* v = args.find("xref")) xref()->set_args(named_args(*v, "xref"));
  if (const Value* v = args.find("logfile")) logfile()->set_args(named_args(*v, "logfile"));
  if (const Value* v = args.find("runinfo")) runinfo()->set_args(named_args(*v, "runinfo"));
  if (const Value* v = args.find("checkpoint")) {
    // Each call with a checkpoint appends one more entry; an earlier checkpoint is never replaced.
    auto checkpoint = make_element<Checkpoint>(named_args(*v, "checkpoint"));
    list_field("checkpoints").push_back(checkpoint);
  }
  if (const Value* v = args.find("result")) result()->set_args(named_args(*v, "result"));
  store_extra(*this, args);
}

ClausePtr Stanza::add_clause(const Mapping& args) {
  static const ArgsDef table = {
      {"variance", 0, Kind::Text},
      {"name", 1, Kind::Text},
      {"xref", 0, Kind::Mapping},
      {"id", 0, Kind::Mapping},
  };
  ParamGuard::validate(table, args);
  auto clause = make_element<Clause>();
  // The check above requires name, so this lookup has an entry to return.
  const Value& name = args.at("name");
  clause->set_field("name", name);
  // Both copies of the name are set before set_args, which also sees name in args.
  clause->id()->set_name(name);
  clause->set_args(args);
  // The clause is appended only after set_args returned, so a throw leaves the clauses list
  // unchanged.
  list_field("clauses").push_back(clause);
  return clause;
}

namespace {

// Non-Clause entries yield null, so they never match an id.
const Value* clause_id(const DocNode& e) {
  return dynamic_cast<const Clause*>(&e) ? Id::name_in(e.peek_field("id")) : nullptr;
}

}  // namespace

ClausePtr Stanza::get_clause(const Value& tcid) const {
  // Lookups go through indexes_ under the key "clauses", with clause_id as the key extractor.
  return std::static_pointer_cast<Clause>(indexes_.find("clauses", clauses(), tcid, clause_id));
}

const Value* Stanza::id_of(const DocNode& e) {
  auto* s = dynamic_cast<const Stanza*>(&e);
  // The pointer refers into the section and is valid only while it lives.
  return s ? &s->section_id_ : nullptr;
}

bool Stanza::is_last_clause_closed() const {
  const List& c = clauses();
  // Only the last clause is checked; earlier ones may still be open.
  return c.empty() || c.back().as_element()->isstopped();
}

Value Stanza::extra_entry(std::string_view key) const {
  const Value extra = get("extra");
  if (extra.is_mapping()) {
    if (const Value* v = extra.as_mapping().find(key)) return *v;
  }
  // A missing key, or an extra that is not a mapping, gives "" rather than none.
  return Value("");
}

Value Stanza::description() const { return extra_entry("description"); }
Value Stanza::module() const { return extra_entry("module"); }

Value Stanza::path() const {
  auto x = xref();
  // Without an xref child the path is "".
  return x ? x->get("file") : Value("");
}

std::optional<Value> Stanza::property(std::string_view name) const {
  // These three names are computed; every other name falls back to DocNode's properties.
  if (name == "description") return description();
  if (name == "path") return path();
  if (name == "module") return module();
  return DocNode::property(name);
}

std::string Stanza::text_form() const {
  const Value n = name();
  // A false name, such as none or "", prints as an empty string between the quotes.
  return "Stanza(tag='" + get_tag() + "', name='" + (n.truthy() ? str(n) : std::string()) + "')";
}

}  // namespace relvo
