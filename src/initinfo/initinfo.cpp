/*
 * Builds the init-info elements and the containers nested in them, and fills them from a client's
 * argument mapping. Every setter first checks its known names against a static table through
 * ParamGuard::validate, then stores only names given with a value other than none. Most children
 * are made in the constructors, so the setters hand sub-mappings on to existing elements (xref,
 * logfile, id, script, report, max, zel, params) rather than replacing them. Only vrek, vcx and
 * tgx are made when first given. Several setters check or build what can throw (vrek, vcx,
 * packages, package, hosts) before they store any plain field.
 */
#include "initinfo/initinfo.hpp"

#include "core/logging.hpp"
#include "infra.hpp"
#include "initinfo/id/vrekref.hpp"
#include "initinfo/tgx.hpp"
#include "testscriptinitinfo/script/vcx.hpp"
#include "tsinitinfo/params/ceiling.hpp"
#include "tsinitinfo/params/report/qmon.hpp"
#include "tsinitinfo/zeltree/zelbundle.hpp"
#include "toplevel/named_args.hpp"
#include "toplevel/plainseq.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

// ---------------------------------------------------------------- Id

Id::Id() {
  set_tag("id");
  // The attribute exists from the start with an empty id. set_args never changes it; only set_name
  // does.
  declare_attr("name", "");
  // Declared as none, so each field exists for get() and set_field but holds no value until one is
  // given.
  declare_field("idtypechoice", Value());
  declare_field("idtypevalue", Value());
  declare_field("variance", Value());
  declare_field("tcr", Value());
  declare_field("testplan", Value());
  declare_field("md5", Value());
  declare_field("vrek", Value());
}

// get_attrs() may be empty. Then none is answered rather than creating an attribute set.
Value Id::name() const {
  const auto& a = get_attrs();
  return a ? a->get("name") : Value();
}

// Static, so a caller can read the name of an element held in any Value. It answers null for a
// null pointer, a non-element, an element without attributes, or one whose attributes lack name.
const Value* Id::name_in(const Value* held) {
  if (!held || !held->is_element()) return nullptr;
  const auto attrs = held->as_element()->get_attrs();
  return attrs ? attrs->find("name") : nullptr;
}

void Id::set_args(const Mapping& args) {
  // The table is built once and shared by all calls. Names not listed in it pass through
  // validation untouched and are ignored.
  static const ArgsDef table = {
      {"variance", 0, Kind::Text},
      {"tcr", 0, Kind::Text},
      {"testplan", 0, Kind::Text},
      {"md5", 0, Kind::Text},
      {"vrek", 0, Kind::Mapping},
  };
  ParamGuard::validate(table, args);
  // The tracking-service ids.
  DocNodePtr vrek = fill_optional_child<VrekRef>(*this, args, "vrek");
  store_given_skip_none(*this, args, {"variance", "tcr", "testplan", "md5"});
  // Set after the plain fields and only when vrek was given. Otherwise an earlier vrek element
  // stays.
  if (vrek) set_field("vrek", vrek);
}

// ---------------------------------------------------------------- InitInfo

InitInfo::InitInfo() {
  set_tag("initinfo");
  // Made eagerly so that id() always has a target for the id and variance names.
  set_field("id", make_element<Id>());
  declare_field("name", "");
  declare_field("description", "");
  // The xref and logfile children are what xref(), logfile() and path() read.
  declare_child<XRef>("xref");
  declare_child<LogFile>("logfile");
  declare_field("pargs", "");
  declare_field("swversion", "");
  declare_field("hwversion", "");
  declare_field("fwversion", "");
  declare_field("tstversion", "");
  declare_field("interface", Value());
  declare_field("platform", Value());
  declare_field("tgx", Value());
}

// Answers the empty text when there is no cross-reference.
Value InitInfo::path() const {
  auto x = xref();
  return x ? x->get("file") : Value("");
}

void InitInfo::set_args(const Mapping& args) {
  static const ArgsDef table = {
      {"name", 0, Kind::Text},       {"description", 0, Kind::Text},
      {"xref", 0, Kind::Mapping},    {"path", 0, Kind::Text},
      {"logfile", 0, Kind::Mapping}, {"id", 0, Kind::Mapping},
      {"variance", 0, Kind::Text},   {"pargs", 0, Kind::Text},
      {"swversion", 0, Kind::Text},  {"hwversion", 0, Kind::Text},
      {"fwversion", 0, Kind::Text},  {"tstversion", 0, Kind::Text},
      {"interface", 0, Kind::Text},  {"platform", 0, Kind::Text},
      {"tgx", 0, Kind::Text},
  };
  ParamGuard::validate(table, args);
  store_given_skip_none(*this, args, {"name", "description"});
  // The xref mapping goes in before path, so a file given inside xref wins. For example,
  // {xref:{file:"a.py"}, path:"b.py"} sets "a.py", after which path() is truthy and "b.py" is
  // dropped.
  if (const Value* v = given_not_none(args, "xref")) xref()->set_args(v->as_mapping());
  if (const Value* v = given_not_none(args, "path")) {
    // An empty path is ignored, and a file the cross-reference already holds is never overwritten.
    if (!v->as_text().empty() && !path().truthy()) xref()->set_field("file", *v);
  }
  if (const Value* v = given_not_none(args, "logfile")) logfile()->set_args(v->as_mapping());
  if (const Value* v = given_not_none(args, "id")) id()->set_args(v->as_mapping());
  // Applied after the id mapping, so a top-level variance wins. For example, {id:{variance:"x"},
  // variance:"y"} leaves "y".
  if (const Value* v = given_not_none(args, "variance")) id()->set_field("variance", *v);
  store_given_skip_none(*this, args,
              {"pargs", "swversion", "hwversion", "fwversion", "tstversion", "interface", "platform"});
  // The unit under test.
  if (const Value* v = given_not_none(args, "tgx")) set_field("tgx", make_element<TGX>(*v));
}

// ---------------------------------------------------------------- ScriptInfo

ScriptInfo::ScriptInfo() {
  set_tag("script");
  set_field("name", "");
  set_field("path", "");
  set_field("version", "");
  // No vcx element exists until one is given.
  set_field("vcx", Value());
}

void ScriptInfo::set_args(const Mapping& args) {
  static const ArgsDef table = {
      {"name", 0, Kind::Text},
      {"path", 0, Kind::Text},
      {"version", 0, Kind::Text},
      {"vcx", 0, Kind::Mapping},
  };
  ParamGuard::validate(table, args);
  // The source-control location.
  DocNodePtr vcx = fill_optional_child<VCX>(*this, args, "vcx");
  // The plain fields are stored only after the vcx child was built, so an error there leaves name,
  // path and version as they were.
  store_given_skip_none(*this, args, {"name", "path", "version"});
  if (vcx) set_field("vcx", vcx);
}

// ---------------------------------------------------------------- ScriptInitInfo

ScriptInitInfo::ScriptInitInfo() {
  set_tag("initinfo");
  // The script and logfile children are made here, so script() and logfile() always find an
  // element.
  set_field("script", make_element<ScriptInfo>());
  set_field("taskid", "");
  set_field("pargs", "");
  set_field("logfile", make_element<LogFile>());
  // Starts empty. set_args never touches it; handlers arrive only through add_lxhandler.
  set_field("lxhandlers", List{});
}

void ScriptInitInfo::set_args(const Mapping& args) {
  static const ArgsDef table = {
      {"script", 0, {Kind::Mapping, Kind::Text}},
      {"taskid", 0, Kind::Text},
      {"pargs", 0, Kind::Text},
      {"logfile", 0, Kind::Mapping},
  };
  ParamGuard::validate(table, args);
  if (const Value* v = given_not_none(args, "script")) {
    // A text is taken as the script's name alone, and path and version keep their values.
    if (v->is_text()) {
      script()->set_field("name", *v);
    } else {
      script()->set_args(v->as_mapping());
    }
  }
  store_given_skip_none(*this, args, {"taskid", "pargs"});
  if (const Value* v = given_not_none(args, "logfile")) logfile()->set_args(v->as_mapping());
}

// ---------------------------------------------------------------- ReportOptions

ReportOptions::ReportOptions() {
  set_tag("report");
  // Defaults: every option is off except count_common_result_summary, which is on.
  set_field("sort", false);
  set_field("outofrange", false);
  set_field("uniquesuites", false);
  set_field("count_common_result_summary", true);
  set_field("qmon", make_element<QMON>());
}

void ReportOptions::set_args(const Mapping& args) {
  static const ArgsDef table = {
      {"sort", 0, Kind::Bool},
      {"outofrange", 0, Kind::Bool},
      {"uniquesuites", 0, Kind::Bool},
      {"count_common_result_summary", 0, Kind::Bool},
      {"qmon", 0, Kind::Mapping},
  };
  ParamGuard::validate(table, args);
  // A qmon mapping is handed on to the QMON child made in the constructor.
  if (const Value* v = given_not_none(args, "qmon")) qmon()->set_args(v->as_mapping());
  store_given_skip_none(*this, args, {"sort", "outofrange", "uniquesuites", "count_common_result_summary"});
}

// ---------------------------------------------------------------- SuiteParams

SuiteParams::SuiteParams() {
  set_tag("params");
  set_field("cli", "");
  set_field("rerun", false);
  set_field("uniquetid", false);
  set_field("max", make_element<Ceiling>());
  // The limits (Ceiling) and report children are made eagerly, so max() and report() always have a
  // target.
  set_field("report", make_element<ReportOptions>());
}

void SuiteParams::set_args(const Mapping& args) {
  static const ArgsDef table = {
      {"cli", 0, Kind::Text},
      {"rerun", 0, Kind::Bool},
      {"uniquetid", 0, Kind::Bool},
      {"errors", 0, {Kind::Int, Kind::Text}},
      {"jobs", 0, {Kind::Int, Kind::Text}},
      {"max", 0, Kind::Mapping},
      {"report", 0, Kind::Mapping},
      {"qmon", 0, Kind::Mapping},
  };
  ParamGuard::validate(table, args);
  store_given_skip_none(*this, args, {"cli", "rerun", "uniquetid"});
  // Limits are stored as given (integers or texts such as "10"), as the
  // limit switch of the server stores them.
  auto limits = max();
  // Only errors and jobs are read from the max mapping; its other keys are ignored.
  if (const Value* v = given_not_none(args, "max")) {
    for (const char* key : {"errors", "jobs"}) {
      if (const Value* limit = given_not_none(v->as_mapping(), key)) limits->set_field(key, *limit);
    }
  }
  // Applied after max, so a top-level limit wins. For example, {max:{errors:5}, errors:"10"}
  // leaves "10".
  for (const char* key : {"errors", "jobs"}) {
    if (const Value* limit = given_not_none(args, key)) limits->set_field(key, *limit);
  }
  if (const Value* v = given_not_none(args, "report")) report()->set_args(v->as_mapping());
  // A top-level qmon is wrapped as {qmon: value} so the report's own setter checks it, and it is
  // applied after report, so its settings come last.
  if (const Value* v = given_not_none(args, "qmon")) report()->set_args(Mapping{{"qmon", *v}});
}

// ---------------------------------------------------------------- ZelTree

ZelTree::ZelTree() {
  set_tag("zel");
  set_field("path", "");
  set_field("version", "");
  // Starts empty and only grows: set_args and add_packages append and never clear.
  set_field("packages", List{});
}

namespace {

// A (name, version) pair as clients send it: a list of two texts.
bool is_package_pair(const Value& v) {
  // Only an exact pair of texts passes. ["pkg", "1.0"] passes, while ["pkg", 1] or a three-item
  // list fails.
  if (!v.is_list()) return false;
  const List& pair = v.as_list();
  return pair.size() == 2 && pair[0].is_text() && pair[1].is_text();
}

}  // namespace

// Two passes: all pairs are checked before any is appended. If the third pair is bad, none of the
// packages is added.
void ZelTree::add_packages(const List& packages) {
  for (const Value& p : packages) {
    if (!is_package_pair(p)) {
      throw NamedArgsError("packages", "a list of [name, version] pairs of texts", "the item " + loggable(repr(p)));
    }
  }
  List& list = list_field("packages");
  for (const Value& p : packages) {
    const List& pair = p.as_list();
    // Each pair becomes a ZELBundle built from the name and version it holds.
    list.push_back(make_element<ZELBundle>(Mapping{{"name", pair[0]}, {"version", pair[1]}}));
  }
}

void ZelTree::set_args(const Mapping& args) {
  static const ArgsDef table = {
      {"path", 0, Kind::Text},
      {"version", 0, Kind::Text},
      {"package", 0, Kind::Mapping},
      {"packages", 0, Kind::List},
  };
  ParamGuard::validate(table, args);
  // The pairs are checked here, before path, version or package is stored, so a bad pair changes
  // nothing. add_packages then repeats the check.
  if (const Value* v = given_not_none(args, "packages")) {
    for (const Value& p : v->as_list()) {
      if (!is_package_pair(p)) {
        throw NamedArgsError("packages", "a list of [name, version] pairs of texts", "the item " + loggable(repr(p)));
      }
    }
  }
  // The single package is built and filled before any field is stored, so an error in its mapping
  // throws before anything changes.
  std::shared_ptr<ZELBundle> package;
  if (const Value* v = given_not_none(args, "package")) {
    package = make_element<ZELBundle>();
    package->set_args(v->as_mapping());
  }
  store_given_skip_none(*this, args, {"path", "version"});
  // The single package goes in before the list. For example, {package:{name:"a"},
  // packages:[["b","2"]]} appends a, then b.
  if (package) list_field("packages").push_back(package);
  if (const Value* v = given_not_none(args, "packages")) add_packages(v->as_list());
}

// ---------------------------------------------------------------- SuiteInitInfo

SuiteInitInfo::SuiteInitInfo() {
  set_tag("initinfo");
  set_field("name", "");
  set_field("jobid", "");
  set_field("submitter", "");
  set_field("user", "");
  set_field("testbed", "");
  set_field("release", "");
  set_field("image", "");
  set_field("hosts", make_element<PlainSeq>("host"));
  set_field("zel", make_element<ZelTree>());
  set_field("params", make_element<SuiteParams>());
}

// Answers 0 when the hosts field does not hold a PlainSeq.
std::size_t SuiteInitInfo::host_count() const {
  auto seq = std::dynamic_pointer_cast<PlainSeq>(hosts());
  return seq ? seq->items().size() : 0;
}

void SuiteInitInfo::set_args(const Mapping& args) {
  static const ArgsDef table = {
      {"name", 0, Kind::Text},    {"jobid", 0, Kind::Text},   {"submitter", 0, Kind::Text},
      {"user", 0, Kind::Text},    {"testbed", 0, Kind::Text}, {"release", 0, Kind::Text},
      {"image", 0, Kind::Text},   {"host", 0, Kind::Text},    {"hosts", 0, Kind::List},
      {"zel", 0, Kind::Mapping},  {"params", 0, Kind::Mapping},
  };
  ParamGuard::validate(table, args);
  // Each host must be a text; a non-text item throws before anything is stored.
  if (const Value* v = given_not_none(args, "hosts")) {
    for (const Value& h : v->as_list()) {
      if (!h.is_text()) throw NamedArgsError("hosts", "a list of texts", "an item that is " + a_kind_word(h));
    }
  }
  store_given_skip_none(*this, args, {"name", "jobid", "submitter", "user", "testbed", "release", "image"});
  auto seq = std::static_pointer_cast<PlainSeq>(hosts());
  // host goes in before hosts, and both append to hosts already held. For example, {host:"a",
  // hosts:["b","c"]} adds a, b, c.
  if (const Value* v = given_not_none(args, "host")) seq->append(*v);
  if (const Value* v = given_not_none(args, "hosts")) seq->extend(v->as_list());
  if (const Value* v = given_not_none(args, "zel")) zel()->set_args(v->as_mapping());
  // The params mapping is handed on to SuiteParams, which forwards report and qmon in turn.
  if (const Value* v = given_not_none(args, "params")) params()->set_args(v->as_mapping());
}

}  // namespace relvo
