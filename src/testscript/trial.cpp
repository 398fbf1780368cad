/*
 * Trial is a BaseTrial tagged "testcase". It adds handler lists and a list of subtests. The
 * constructor sets the identity and then applies the remaining named values. add_subtest builds
 * and appends a Probe. get_subtest and is_last_subtest_closed read that list. get_infrahandler
 * picks a handler list by tag and logs the lookup.
 */
#include "testscript/trial.hpp"

#include "core/log_it.hpp"
#include "toplevel/named_args.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

Trial::Trial(const Value& tcid, const Mapping& args) {
  set_tag("testcase");
  declare_field("pretestcasehandlers", List{});
  declare_field("subtests", List{});
  declare_field("posttestcasehandlers", List{});
  set_identity(tcid, "tc");
  // The constructor's own id must not reach set_args, so tcid is removed first.
  set_args(without(args, {"tcid"}));
}

const std::vector<std::string>* Trial::class_children() const {
  static const std::vector<std::string> names = {
      "pretestcasehandlers", "starttime", "initinfo",      "runinfo",  "setup",
      "test",                "sections",  "subtests",      "cleanup",  "result",
      "trialhandlers",       "stoptime",  "runtime",       "posttestcasehandlers",
      "lxhandlers",          "pause"};
  return &names;
}

ProbePtr Trial::add_subtest(const Mapping& args) {
  static const ArgsDef table = {
      {"subtcid", 1, Kind::Text},
      {"variance", 0, Kind::Text},
      {"name", 0, Kind::Text},
      {"xref", 0, Kind::Mapping},
      {"id", 0, Kind::Mapping},
  };
  ParamGuard::validate(table, args);
  // The subtest gets its id from subtcid, and set_args then receives every named value, subtcid
  // included.
  auto subtest = make_element<Probe>(args.at("subtcid"));
  subtest->set_args(args);
  list_field("subtests").push_back(subtest);
  return subtest;
}

ProbePtr Trial::get_subtest(const Value& id) const {
  // The subtests are matched on the id name kept in each Probe's init info.
  return std::static_pointer_cast<Probe>(indexes_.find("subtests", subtests(), id, id_name_of<Probe>));
}

bool Trial::is_last_subtest_closed() const {
  const List& s = subtests();
  // Only the last subtest is checked; earlier ones may still be open.
  return s.empty() || s.back().as_element()->isstopped();
}

DocNodePtr Trial::get_infrahandler(std::string_view tag, const Value& name) const {
  // The lookup runs inside log_it, using the logger named by logger_name.
  return log_it(Logger::get(logger_name), "get_infrahandler", [&]() -> DocNodePtr {
    if (tag == "pretestcaseHandler") return find_handler("pretestcasehandlers", name);
    if (tag == "posttestcaseHandler") return find_handler("posttestcasehandlers", name);
    if (tag == "trialHandler") return find_handler("trialhandlers", name);
    return nullptr;
  });
}

std::string Trial::text_form() const { return "Testcase(id=" + str(id_name()) + ")"; }

}  // namespace relvo
