/*
 * Constructs handler elements by setting a tag, then the child fields in order. LXHandler and
 * InfraHandlerSection stamp starttime, set their other fields, then stamp stoptime and store the
 * difference as runtime. Runtime therefore covers construction only. InfraHandlerSection nests a
 * RunInfo and an InfraHandlerInitInfo, whose only field is a LogFile.
 */
#include "handlers.hpp"

#include "core/pkgutils.hpp"
#include "infra.hpp"
#include "runinfo/runinfo.hpp"

namespace relvo {

LXHandler::LXHandler(const Value& tag) {
  set_tag(tag.truthy() ? str(tag) : "lxhandler");
  DateTime starttime = get_time();
  set_field("starttime", starttime);
  set_field("name", "");
  set_field("condition", "");
  set_field("runinfo", Value());
  DateTime stoptime = get_time();
  set_field("stoptime", stoptime);
  set_field("runtime", TimeSpan(stoptime - starttime));
}

ArgsDef LXHandler::args_def() const { return {{"name", 0, Kind::Text}, {"condition", 0, Kind::Text}}; }

InfraHandlerInitInfo::InfraHandlerInitInfo(const Value&) {
  set_tag("initinfo");
  set_field("logfile", make_element<LogFile>());
}

InfraHandlerSection::InfraHandlerSection(const Value& tag, const Value& name) {
  set_tag(tag.truthy() ? str(tag) : "infrahandler");
  set_field("name", name.truthy() ? name : Value("noname"));
  DateTime starttime = get_time();
  set_field("starttime", starttime);
  set_field("error", Value());
  DateTime stoptime = get_time();
  set_field("stoptime", stoptime);
  set_field("runtime", TimeSpan(stoptime - starttime));
  set_field("runinfo", make_element<RunInfo>());
  set_field("initinfo", make_element<InfraHandlerInitInfo>());
}

std::string InfraHandlerSection::text_form() const {
  // name is read back from the field, so a name given as false shows as 'noname'.
  return "InfraHandlerSection(tag='" + get_tag() + "', name='" + str(get("name")) + "')";
}

}  // namespace relvo
