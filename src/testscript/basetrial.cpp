/*
 * Implements the state shared by testcases and subtests. The constructor lays out the fields in
 * XML order, set_args forwards to the init info, and sections and handler sections are looked up
 * through the ListIndexes member. Setup, test and cleanup sections occupy fixed fields, while
 * other section ids go into a list. Lookups check the fixed slots first, then the indexed list.
 * Name, description and path are read from the init info at each call.
 */
#include "testscript/basetrial.hpp"

#include "core/pkgutils.hpp"
#include "toplevel/named_args.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

BaseTrial::BaseTrial() {
  // Start and stop are both taken during construction, so runtime begins as the construction span,
  // not the length of a run.
  const DateTime start = get_time();
  set_field("starttime", start);
  set_field("initinfo", make_element<InitInfo>());
  declare_child<RunInfo>("runinfo");
  declare_field("setup", Value());
  declare_field("test", Value());
  declare_field("cleanup", Value());
  declare_field("sections", List{});
  declare_child<Result>("result");
  declare_field("trialhandlers", List{});
  const DateTime stop = get_time();
  set_field("stoptime", stop);
  set_field("runtime", TimeSpan(stop - start));
  declare_field("lxhandlers", List{});
  declare_field("pause", Value());
  declare_field("vrekextra", Value());
}

// The same id becomes the id element's name and the recorded idtypevalue, next to the chosen id
// type.
void BaseTrial::set_identity(const Value& id, const char* idtypechoice) {
  auto i = initinfo()->id();
  i->set_name(id);
  i->set_field("idtypechoice", idtypechoice);
  i->set_field("idtypevalue", id);
}

void BaseTrial::set_args(const Mapping& args) {
  static const ArgsDef table = {
      {"module", 0, Kind::Text},
      {"postEnclosures", 0, Kind::List},
      {"archivefile", 0, Kind::Text},
      {"extra", 0, Kind::Mapping},
  };
  ParamGuard::validate(table, args);
  // The init info receives the whole validated mapping, including keys it may ignore, before extra
  // is considered.
  initinfo()->set_args(args);
  // An extra given as none leaves any earlier extra untouched.
  if (const Value* extra = given_not_none(args, "extra")) set_field("extra", *extra);
}

void BaseTrial::set_vrekextra(const Mapping& args) {
  Value extra = get("vrekextra");
  // A missing or non-mapping vrekextra starts over as an empty mapping. For example, none plus {a:
  // 1} gives {a: 1}, and then {a: 2, b: 3} gives {a: 2, b: 3}.
  if (!extra.is_mapping()) extra = Mapping{};
  for (const auto& e : args) extra.as_mapping().set(e.key, e.value);
  set_field("vrekextra", std::move(extra));
}

StanzaPtr BaseTrial::get_stanza(const Value& id) const {
  for (const char* slot : {"setup", "test", "cleanup"}) {
    auto s = child_as<Stanza>(slot);
    if (s && Value(s->section_id()) == id) return s;
  }
  // Falls back to the indexed sections list keyed by Stanza::id_of; when find returns null, the
  // result is a null StanzaPtr.
  return std::static_pointer_cast<Stanza>(indexes_.find("sections", sections(), id, Stanza::id_of));
}

StanzaPtr BaseTrial::add_stanza(const Mapping& args) {
  const Value sectionid = args.get("sectionid");
  if (!sectionid.is_text()) return nullptr;
  const std::string& id = sectionid.as_text();
  // Common-section ids belong to the script's common sections, not to a testcase or subtest.
  if (Stanza::is_common_section_tag(id)) return nullptr;
  const char* slot = id == "setup" ? "setup" : id == "test" ? "test" : id == "cleanup" ? "cleanup"
                                                                                         : nullptr;
  // A second "setup", "test" or "cleanup" is refused instead of replacing the section already
  // filed.
  if (slot && !get(slot).is_none()) return nullptr;
  auto section = make_element<Stanza>(id);
  section->set_args(args);
  if (slot) {
    set_field(slot, section);
  } else {
    sections().push_back(section);
  }
  return section;
}

DocNodePtr BaseTrial::find_handler(std::string_view list_name, const Value& name) const {
  // Matches handlers by name_field through the shared indexes, so the first handler with that name
  // wins.
  return indexes_.find(list_name, list_field(list_name), name, name_field);
}

DocNodePtr BaseTrial::get_infrahandler(std::string_view tag, const Value& name) const {
  if (tag == "trialHandler") return find_handler("trialhandlers", name);
  return nullptr;
}

// Returns a pointer into the element's own fields without building a Value; null when initinfo is
// missing or is not an element.
const Value* BaseTrial::id_name_ref(const DocNode& e) {
  const Value* info = e.peek_field("initinfo");
  if (!info || !info->is_element()) return nullptr;
  return Id::name_in(info->as_element()->peek_field("id"));
}

Value BaseTrial::id_name() const { return initinfo()->id()->name(); }
Value BaseTrial::name() const { return initinfo()->name(); }
Value BaseTrial::description() const { return initinfo()->description(); }
Value BaseTrial::path() const { return initinfo()->path(); }

// The four names are answered from current values; every other name goes to DocNode.
std::optional<Value> BaseTrial::property(std::string_view name) const {
  if (name == "name") return this->name();
  if (name == "description") return description();
  if (name == "path") return path();
  if (name == "module") return module();
  return DocNode::property(name);
}

}  // namespace relvo
