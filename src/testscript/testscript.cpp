/*
 * TestScript is the root element of one script run. It owns the init info, run info, result and
 * summary, plus ordered lists of handlers, common sections and testcases. The constructor fills
 * these fields in XML order. The add methods build children and append them only after they are
 * filled. The get methods look children up through indexes_, which is keyed by list name.
 */
#include "testscript/testscript.hpp"

#include "toplevel/named_args.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

TestScript::TestScript(const std::string& logfilepath, LoggingMode logging) {
  set_tag("testscript");
  set_field("_logging", logging_mode_value(logging));
  set_field("starttime", get_time());
  auto info = make_element<ScriptInitInfo>();
  // The log path goes into the init info's logfile child, not into the test script itself.
  info->logfile()->set_field("filepath", logfilepath);
  set_field("initinfo", info);
  set_field("runinfo", make_element<RunInfo>());
  // Every list starts empty; add_stanza and add_testcase push into these lists by field name.
  set_field("pretesthandlers", List{});
  set_field("commonSetup", List{});
  set_field("commonVerify", List{});
  set_field("commonModify", List{});
  set_field("testcases", List{});
  set_field("commonCleanup", List{});
  set_field("posttesthandlers", List{});
  set_field("result", make_element<Result>());
  set_field("summary", make_element<Summary>());
  set_field("stoptime", get_time());
  set_field("runtime", Value());
}

const std::vector<std::string>* TestScript::class_children() const {
  static const std::vector<std::string> names = {
      "starttime",    "initinfo",  "runinfo",       "pretesthandlers",  "commonSetup",
      "commonVerify", "commonModify", "testcases",  "commonCleanup",    "posttesthandlers",
      "result",       "summary",   "stoptime",      "runtime"};
  return &names;
}

void TestScript::set_args(const Mapping& args) {
  static const ArgsDef table = {{"taskid", 0, Kind::Text}};
  ParamGuard::validate(table, args);
  if (const Value* taskid = given_not_none(args, "taskid")) initinfo()->set_field("taskid", *taskid);
}

TrialPtr TestScript::get_testcase(const Value& tcid) const {
  // Testcases are matched on the id name that BaseTrial keeps in the init info.
  return std::static_pointer_cast<Trial>(indexes_.find("testcases", testcases(), tcid, BaseTrial::id_name_of<Trial>));
}

TrialPtr TestScript::add_testcase(const Mapping& args) {
  // tcid may be of any kind. The whole mapping goes to Trial, which strips tcid before its own
  // set_args.
  static const ArgsDef table = {{"tcid", 1, "any"}};
  ParamGuard::validate(table, args);
  auto tc = make_element<Trial>(args.at("tcid"), args);
  list_field("testcases").push_back(tc);
  return tc;
}

ProbePtr TestScript::get_subtest(const Value& subtcid) const {
  // The testcases are scanned in order, each through its own subtest index; entries that are not a
  // Trial are skipped.
  for (const Value& v : testcases()) {
    auto tc = v.element_as<Trial>();
    if (!tc) continue;
    if (auto s = tc->get_subtest(subtcid)) return s;
  }
  return nullptr;
}

StanzaPtr TestScript::get_stanza(const Value& id) const {
  // The lists are searched in common_section_tags order, and the first match wins; ids compare
  // with each section's section_id_, for example "commonVerify".
  for (const std::string& tag : Stanza::common_section_tags)
    if (auto s = indexes_.find(tag, list_field(tag), id, Stanza::id_of)) return std::static_pointer_cast<Stanza>(s);
  return nullptr;
}

StanzaPtr TestScript::add_stanza(const Mapping& args) {
  const Value sectionid = args.get("sectionid");
  // Any other section id returns null before anything is built or validated.
  if (!sectionid.is_text() || !Stanza::is_common_section_tag(sectionid.as_text())) return nullptr;
  auto section = make_element<Stanza>(sectionid.as_text());
  section->set_args(args);
  // The section is appended to the list named by its own section id, after set_args returned.
  list_field(sectionid.as_text()).push_back(section);
  return section;
}

DocNodePtr TestScript::get_infrahandler(std::string_view tag, const Value& name) const {
  // Only these two exact tags map to a list; any other tag returns null.
  const char* list = tag == "pretestHandler"    ? "pretesthandlers"
                     : tag == "posttestHandler" ? "posttesthandlers"
                                                : nullptr;
  if (!list) return nullptr;
  // Handlers are matched on their name field.
  return indexes_.find(list, list_field(list), name, name_field);
}

}  // namespace relvo
