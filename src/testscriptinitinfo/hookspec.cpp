/*
 * Records an lxhandler declaration as three plain fields. The constructor and set_args both send a
 * given type through check_type before storing it, so a type other than the two accepted texts is
 * never stored, and check_type logs the refused value before it raises.
 */
#include "testscriptinitinfo/hookspec.hpp"

#include "exceptions/fault_catalog.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

HookSpec::HookSpec(const Mapping& args) : log_(Logger::get(logger_name)) {
  set_tag("lxhandler");
  const Value* name = args.find("name");
  set_field("name", name ? *name : Value(""));
  if (const Value* type = args.find("type")) {
    check_type(*type);
    set_field("type", *type);
  } else {
    set_field("type", "testcase");
  }
  const Value* criteria = args.find("criteria");
  set_field("criteria", criteria ? *criteria : Value(""));
  // set_children puts this order in DocNode's side table, so get_children writes name, type,
  // criteria instead of using class_children.
  set_children({"name", "type", "criteria"});
}

void HookSpec::set_args(const Mapping& args) {
  static const ArgsDef table{
      {"name", 0, Kind::Text}, {"criteria", 0, Kind::Text}, {"type", 0, Kind::Text}};
  ParamGuard::validate(table, args);
  if (const Value* v = args.find("name")) set_field("name", *v);
  if (const Value* v = args.find("criteria")) set_field("criteria", *v);
  if (const Value* v = args.find("type")) {
    check_type(*v);
    set_field("type", *v);
  }
}

void HookSpec::check_type(const Value& type) const {
  if (type.is_text() && (type.as_text() == "testcase" || type.as_text() == "section")) return;
  log_.error("type of lxhandler in a testscript should be testcase or section. {} is not a valid value",
             str(type));
  throw InvalidOptionError();
}

}  // namespace relvo
