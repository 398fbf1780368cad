// Requests that write values into the report without opening or closing a
// context: the setters of attributes, init and run information, package
// lists and summaries; the run-info entries, checkpoints and the suite's
// abort; the unit-test switch; and the client-tree dump.
//
// Most of them are one family: each finds, from the caller's current
// context, the element that takes its values (or refuses the request when
// the context has none), then hands the values to it. They are the rows of
// value_requests() below.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "conductor/conductor.hpp"
#include "handlers.hpp"
#include "initinfo/initinfo.hpp"
#include "runinfo/runinfo.hpp"
#include "testscript/stanza.hpp"
#include "testscript/testscript.hpp"
#include "testsuite/testsuite.hpp"
#include "toplevel/named_args.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

namespace {

// An element that is handed values it cannot take: the init info of a
// handler section. No server fault: the client gets the generic fault.
class NoSetterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The element held in a field that the element type has.
DocNodePtr held(const DocNode& e, const char* field) {
  // Returns the element only when child_as yields one; otherwise FieldError names the element's
  // text form and the field, so callers of held never receive null and need no check of their own.
  if (DocNodePtr p = e.child_as<DocNode>(field)) return p;
  throw FieldError(e.text_form() + " holds no element in '" + field + "'");
}

// Shared by fill_with_request and set_ancestor_initinfo: the offers_setter check comes first, so
// an element without a setter throws NoSetterError out of the request instead of reaching
// set_args.
void fill(DocNode& target, const Mapping& args) {
  if (!target.offers_setter()) throw NoSetterError(target.class_name() + " takes no named values");
  target.set_args(args);
}

// ---- the family of value requests -------------------------------------------------

// The element of the current context that takes a request's values; null
// when the request is refused.
using Target = std::function<DocNodePtr(const DocNodePtr& cur)>;
// Hands the request's values to that element.
using Apply = std::function<void(Conductor& c, DocNode& target, const Mapping& args)>;

// One row of the value-request family: add_setter_requests registers it under request with
// summary, rows, wrap and doc, and at call time runs target on the caller's context, then apply on
// a non-null result, or answers with refusal.
struct ValueRequest {
  const char* request;
  const char* summary;
  ArgsDef rows;
  Conductor::Wrap wrap;
  Target target;
  Apply apply;
  // InvalidOperation is answered through _refuse_operation with operation; any other kind goes to
  // _handle_invalid_request with the caller's host and pid.
  RefusalKind refusal;
  const char* operation = nullptr;  // the refused operation, for InvalidOperation
  // Passed to table.add beside the request; rows fill only the help parts they need through
  // designated initializers.
  RequestHelp doc = {};
};

// ---- what the help texts say of the values these requests hand on ---------------

using Need = KeyHelp::Need;

// An optional text key for the help tables; the note defaults to empty, so most keys give only a
// name.
KeyHelp text_key(const char* name, const char* note = "") { return {name, "text", Need::Optional, note}; }

// One package as a mapping of name and version, used by both set_zel's keys and the suite's zel
// entry.
KeyHelp package_key() {
  return {"package", "mapping", Need::Optional, "adds one package", {text_key("name"), text_key("version")}};
}
// The need is a parameter: set_zel and the suite's zel entry pass Need::Optional, while
// add_zel_packages passes Need::Row.
KeyHelp packages_key(Need need) {
  return {"packages", "list of [name, version] text pairs", need, "adds these packages"};
}
// Used twice in the suite's params: directly and inside the report mapping.
KeyHelp qmon_key() {
  return {"qmon", "mapping", Need::Optional, "report options",
          {{"alignment", "boolean", Need::Optional}, {"traceback", "boolean", Need::Optional}}};
}

// The init-information keys of each kind of context.
std::vector<KeyGroup> initinfo_groups() {
  // The zel entry repeats the keys set_zel documents, so both help texts describe the same package
  // tree.
  std::vector<KeyHelp> suite{text_key("name"), text_key("jobid"), text_key("submitter"), text_key("user"),
                             text_key("testbed"), text_key("release"), text_key("image"),
                             text_key("host", "adds a host"),
                             {"hosts", "list of texts", Need::Optional, "adds these hosts"},
                             {"zel", "mapping", Need::Optional, "the package tree, as set_zel takes it",
                              {text_key("path"), text_key("version"), package_key(), packages_key(Need::Optional)}},
                             {"params", "mapping", Need::Optional, "the run parameters",
                              {text_key("cli"),
                               {"rerun", "boolean", Need::Optional},
                               {"uniquetid", "boolean", Need::Optional},
                               {"errors", "integer or text", Need::Optional, "a limit"},
                               {"jobs", "integer or text", Need::Optional, "a limit"},
                               {"max", "mapping", Need::Optional, "the limits",
                                {{"errors", "integer or text", Need::Optional},
                                 {"jobs", "integer or text", Need::Optional}}},
                               {"report", "mapping", Need::Optional, "report options",
                                {{"sort", "boolean", Need::Optional},
                                 {"outofrange", "boolean", Need::Optional},
                                 {"uniquesuites", "boolean", Need::Optional},
                                 {"count_common_result_summary", "boolean", Need::Optional},
                                 qmon_key()}},
                               qmon_key()}}};
  // A script given as text is only its name; as a mapping it also carries path, version and source
  // control.
  std::vector<KeyHelp> script{{"script", "mapping or text", Need::Optional, "the script; a text is its name",
                               {text_key("name"), text_key("path"), text_key("version"),
                                {"vcx", "mapping", Need::Optional, "its source control",
                                 {text_key("root"), text_key("repository")}}}},
                              text_key("taskid"), text_key("pargs"), help::logfile(Need::Optional)};
  // Three groups; testcase, subtest and clean share the keys of help::initinfo_keys.
  return {{"In the test suite", std::move(suite)},
          {"In a test script", std::move(script)},
          {"In a testcase, subtest or clean", help::initinfo_keys()}};
}

// The contexts whose run information the run-info entries go to.
constexpr const char* kRuninfoContexts =
    "a context with run information: the test suite, a test script, testcase, subtest, section, common "
    "subsection, step, clean, a handler section, or an lxhandler run inside a section (one in a testcase "
    "or subtest drops the values); refused in any other";

// Targets.
DocNodePtr self_if_setter(const DocNodePtr& cur) { return cur && cur->offers_setter() ? cur : nullptr; }
// Null for a null context or one without an initinfo field, which the caller turns into a refusal;
// a field that exists but holds nothing throws FieldError from held instead.
DocNodePtr initinfo_of(const DocNodePtr& cur) {
  return cur && cur->has_field("initinfo") ? held(*cur, "initinfo") : nullptr;
}
// Only a TestSuite context qualifies; dynamic_pointer_cast yields null for a null context or any
// other kind, and that null becomes the row's refusal.
DocNodePtr suite_zel(const DocNodePtr& cur) {
  auto suite = std::dynamic_pointer_cast<TestSuite>(cur);
  return suite ? suite->initinfo()->zel() : nullptr;
}
// The suite is tried first, then a script; any other context yields null and is refused.
DocNodePtr suite_or_script_summary(const DocNodePtr& cur) {
  if (auto suite = std::dynamic_pointer_cast<TestSuite>(cur)) return suite->summary();
  if (auto script = std::dynamic_pointer_cast<TestScript>(cur)) return script->summary();
  return nullptr;
}
// The current context itself, when it fits.
Target context_if(bool (*fits)(const DocNodePtr&)) {
  // The function pointer is captured by value, so one lambda shape serves has_runinfo, is_section
  // and is_suite; the context itself is the target, never a child of it.
  return [fits](const DocNodePtr& cur) { return fits(cur) ? cur : nullptr; };
}
// Only the field's presence is tested; set_runinfo then reaches the element through held, which
// throws when the field is empty.
bool has_runinfo(const DocNodePtr& cur) { return cur && cur->has_field("runinfo"); }
// The Stanza kind is what the help texts call a section of any tag.
bool is_section(const DocNodePtr& cur) { return is_kind(cur, CtxKind::Stanza); }
bool is_suite(const DocNodePtr& cur) { return is_kind(cur, CtxKind::TestSuite); }

// Applies.
void fill_with_request(Conductor&, DocNode& target, const Mapping& args) { fill(target, args); }
// The cast to ZelTree& throws std::bad_cast if the target is of another type, and args.at throws
// when packages is absent.
void add_packages(Conductor&, DocNode& target, const Mapping& args) {
  dynamic_cast<ZelTree&>(target).add_packages(args.at("packages").as_list());
}
// One entry, with the caller's identity: {key: value, clienthost, pid}.
Mapping entry_of(const char* key, Value value, const Mapping& args) {
  // Example: add_customtag with {name, value, pid, clienthost} yields {customTag: {name, value,
  // pid, clienthost}, clienthost: host, pid: pid}; the identity sits both inside the value and
  // beside it.
  return Mapping{{key, std::move(value)}, {"clienthost", request_host(args)}, {"pid", request_pid(args)}};
}
// The entry goes to set_runinfo, which files it in the same context's run
// information. Its value is the request's whole mapping, or `text`.
Apply runinfo_entry(const char* key, const char* text = nullptr) {
  // The target is ignored: it only decided that the request is allowed. The entry is dispatched
  // again through c.call as a one-element list, so set_runinfo resolves the caller afresh and
  // applies its own LXHandler and refusal rules; unpause passes the text "1" instead of the
  // mapping.
  return [key, text](Conductor& c, DocNode&, const Mapping& args) {
    c.call("set_runinfo", List{Value(entry_of(key, text ? Value(text) : Value(args), args))});
  };
}
// The entry, the request's whole mapping, goes to the context's own setter.
Apply context_entry(const char* key) {
  // Unlike runinfo_entry, the entry goes straight to the target's set_args, for example the
  // suite's own setter in abort_testsuite.
  return
      [key](Conductor&, DocNode& target, const Mapping& args) { target.set_args(entry_of(key, args, args)); };
}

// Built once, on the first call, in a function-local static; the returned reference stays valid
// for the rest of the run, which add_setter_requests relies on when its handlers capture each row
// by reference.
const std::vector<ValueRequest>& value_requests() {
  using W = Conductor::Wrap;
  using R = RefusalKind;
  // The two identity rows close every row of the table; set_attribute's own keys use 0 where these
  // use 1.
  const ArgRow pid{"pid", 1, Kind::Text};
  const ArgRow host{"clienthost", 1, Kind::Text};
  auto text = [](const char* name) { return ArgRow{name, 1, Kind::Text}; };
  // pid, host and text are only read while this static is first built; later calls return the same
  // vector.
  static const std::vector<ValueRequest> rows{
      {"set_attribute",
       "Hands attributes to the current context's own setter.",
       {{"postEnclosures", 0, Kind::List},
        {"archivefile", 0, Kind::Text},
        {"xref", 0, Kind::Mapping},
        {"id", 0, Kind::Mapping},
        {"description", 0, Kind::Text},
        pid,
        host},
       W::LogIt,
       self_if_setter,
       fill_with_request,
       R::InvalidOperation,
       " set attribute ",
       {.details = "The values go to the current context's own setter: a testcase, subtest, section, "
                   "common subsection or step takes the keys that the request starting it takes.",
        .context = "any context with a setter of its own; refused in the batch run and in handler "
                   "sections",
        .answers = "nil",
        .keys = {{.name = "postEnclosures", .type = "list of texts", .note = "test suite: files to send"},
                 {.name = "archivefile", .note = "test suite: where its logs are archived"},
                 help::xref(),
                 help::id(),
                 {.name = "description"}},
        .groups = {{"In the test suite",
                    {{"abort", "mapping", Need::Optional, "its abort, as abort_testsuite records it",
                      {text_key("time"), text_key("type")}}}},
                   {"In a test script", {text_key("taskid")}}}}},
      {"set_initinfo",
       "Sets init information of the current context.",
       {pid, host},
       W::LogIt,
       initinfo_of,
       fill_with_request,
       R::NoInitInfo,
       nullptr,
       {.context = "the test suite, a test script, testcase, subtest or clean; refused in any other "
                   "(a handler section's init information takes no values: generic fault)",
        .answers = "nil",
        .groups = initinfo_groups()}},
      {"set_zel",
       "Sets the ZEL record of the test suite.",
       {pid, host},
       W::LogIt,
       suite_zel,
       fill_with_request,
       R::InvalidOperation,
       " set zel ",
       {.context = "the test suite; refused in any other",
        .answers = "nil",
        .keys = {text_key("path"), text_key("version"), package_key(), packages_key(Need::Optional)}}},
      {"add_zel_packages",
       "Adds (name, version) packages to the test suite's ZEL record.",
       {pid, host, {"packages", 1, Kind::List}},
       W::LogIt,
       suite_zel,
       add_packages,
       R::InvalidOperation,
       " set zel ",
       {.context = "the test suite; refused in any other", .answers = "nil", .keys = {packages_key(Need::Row)}}},
      {"set_summary",
       "Sets result counters of the test suite or a test script.",
       {pid, host},
       W::LogIt,
       suite_or_script_summary,
       fill_with_request,
       R::InvalidOperation,
       " set summary ",
       {.context = "the test suite or a test script; refused in any other",
        .answers = "nil",
        .keys = [] {
          // Built by an immediately invoked lambda: nine counters, each replacing its value, then
          // weight.
          std::vector<KeyHelp> keys;
          for (const char* w : {"passed", "passx", "failed", "errored", "aborted", "blocked", "skipped", "unknown",
                                "never_ran"})
            keys.push_back({w, "integer", Need::Optional, "replaces that counter"});
          keys.push_back({"weight", "integer or real number", Need::Optional, "a finite number"});
          return keys;
        }()}},
      {"add_customtag",
       "Adds a custom tag to the current context's run information.",
       {text("name"), text("value"), pid, host},
       W::LogIt,
       context_if(has_runinfo),
       runinfo_entry("customTag"),
       R::InvalidOperation,
       " add customtag ",
       {.context = kRuninfoContexts, .answers = "nil"}},
      {"abort",
       "Adds an abort condition to the current context's run information.",
       {text("condition"), text("abortfile"), pid, host},
       W::LogIt,
       context_if(has_runinfo),
       runinfo_entry("abort"),
       R::InvalidOperation,
       " abort ",
       {.context = kRuninfoContexts, .answers = "nil"}},
      {"pause",
       "Adds a pause to the current context's run information.",
       {text("condition"), text("pausefile"), pid, host},
       W::LogIt,
       context_if(has_runinfo),
       runinfo_entry("pause"),
       R::InvalidOperation,
       " pause ",
       {.context = kRuninfoContexts, .answers = "nil"}},
      {"unpause",
       "Ends the pause in the current context's run information.",
       {pid, host},
       W::None,
       context_if(has_runinfo),
       runinfo_entry("unpause", "1"),
       R::InvalidOperation,
       " unpause ",
       {.context = kRuninfoContexts, .answers = "nil"}},
      {"add_checkpoint",
       "Adds a checkpoint (name and result) to the current section.",
       {text("name"), text("result"), pid, host},
       W::LogIt,
       context_if(is_section),
       context_entry("checkpoint"),
       R::InvalidOperation,
       " add checkpoint ",
       {.context = "a section of any tag; refused in any other",
        .answers = "nil",
        .keys = {{.name = "result", .note = "as written, e.g. Pass"}}}},
      {"abort_testsuite",
       "Records the abort of the test suite (time and signal type).",
       {{"time", 0, Kind::Text}, {"type", 0, Kind::Text}, pid, host},
       W::LogIt,
       context_if(is_suite),
       context_entry("abort"),
       R::InvalidOperation,
       " abort testsuite ",
       {.context = "the test suite; refused in any other. A later abort updates the fields it names",
        .answers = "nil"}},
  };
  // Every call after the first returns the same vector without rebuilding it.
  return rows;
}

}  // namespace

// ---- set_runinfo and set_ancestor_initinfo ---------------------------------------------

Value Conductor::set_runinfo(const Mapping& args) {
  // Resolves the client from the pid and clienthost in args; its current context may be null.
  const Caller c = _caller(args);
  // An LXHandler context never reaches the has_runinfo refusal below: it either drops the values
  // or files them in its own lazily made RunInfo.
  if (is_kind(c.cur, CtxKind::LXHandler)) {
    // Only a handler run inside a section keeps run information; in a
    // testcase or subtest the values are dropped.
    if (!is_kind(c.cur->get_parent(), CtxKind::Stanza)) return Value();
    // Made by the first call and filled by every later one, so that an
    // unpause finds the pause it ends.
    auto runinfo = c.cur->child_as<RunInfo>("runinfo");
    // The field is created only here and reused afterwards, so a pause and its later unpause land
    // in the same RunInfo.
    if (!runinfo) {
      runinfo = make_element<RunInfo>();
      c.cur->set_field("runinfo", runinfo);
    }
    runinfo->set_args(args);
    return Value();
  }
  // A null context also fails has_runinfo and is refused with NoRunInfo, not with an error.
  if (!has_runinfo(c.cur)) return _handle_invalid_request(RefusalKind::NoRunInfo, {.clienthost = c.host, .pid = c.pid});
  // The whole mapping, identity included, goes to the RunInfo's setter.
  held(*c.cur, "runinfo")->set_args(args);
  return Value();
}

// Example: with generations 2 and the chain cur → P → G, the loop runs twice and G's init
// information takes the values; generations 0 or below skips the loop and targets cur itself.
Value Conductor::set_ancestor_initinfo(const Mapping& given) {
  const Caller c = _caller(given);
  // The climb's length is no init information: it is not handed on.
  std::int64_t generations = 1;
  // A present but non-integer value throws NamedArgsError before anything is climbed; an absent
  // one keeps 1.
  if (const Value* g = given.find("generations")) {
    if (!g->is_integer()) throw NamedArgsError("generations", "an integer", a_kind_word(*g));
    generations = g->as_int();
  }
  // Built before the climb, so the element reached receives every key except generations.
  const Mapping args = without(given, {"generations"});
  DocNodePtr elt = c.cur;
  for (std::int64_t level = generations; level > 0; --level) {
    // The null test comes before get_parent, so the climb stops cleanly at the root instead of
    // dereferencing null.
    if (!elt) {
      // Null on the first turn means the caller has no current context at all.
      if (!c.cur)
        throw NoCurrentContextError("set_ancestor_initinfo: client (" + str(c.host) + ", " + str(c.pid) +
                                    ") has no current context to climb from");
      // Otherwise the root was passed; with generations 3 and cur's parent as root, the null is
      // met at level 1 and the message reports 2.
      throw StopIteration(
          "Object: " + c.cur->get_tag() +
          " doesn't have parent on this level, max level reached: " + std::to_string(generations - level));
    }
    // After the last turn elt may be null, which initinfo_of turns into the NoInitInfo refusal.
    elt = elt->get_parent();
  }
  // Null here covers both a reached root's missing parent and an element without an initinfo
  // field.
  DocNodePtr init = initinfo_of(elt);
  // The message names the caller's current context, not the element reached.
  if (!init) return _handle_invalid_request(RefusalKind::NoInitInfo, {.clienthost = c.host, .pid = c.pid});
  // fill can still throw NoSetterError when the reached init information takes no values.
  fill(*init, args);
  return Value();
}

// ---- the unit-test switch and the client-tree dump ----------------------------------

Value Conductor::set_sectiontype(const Mapping& args) {
  // The result is discarded: the call only checks the caller before the global switch changes.
  _caller(args);  // an unknown caller fails here and switches nothing
  const Value& unittest = args.at("unittest");
  // Only a boolean true switches the mode on; false or any other kind of value switches it off.
  _unittest = unittest.is_bool() && unittest.as_bool();
  return Value();
}

// Takes no caller: the whole client tree is written whoever asks.
Value Conductor::print_client_tree() {
  // Writes the clients and their context stacks; the request answers nil whatever the dump could
  // write.
  _clients.dump();
  return Value();
}

// ---- request table --------------------------------------------------------------

void Conductor::add_setter_requests(RequestTable& table) {
  // Each row becomes one MappingRequest whose handler runs the row's target and apply.
  for (const ValueRequest& row : value_requests()) {
    table.add(MappingRequest{row.request,
                             [&row](Conductor& c, const Mapping& args) -> Value {
                               const Caller caller = c._caller(args);
                               // A null caller context reaches target as null; each target in the
                               // table returns null for it.
                               DocNodePtr target = row.target(caller.cur);
                               // apply's exceptions propagate out of the handler; only a null
                               // target produces a refusal answer here.
                               if (target) {
                                 row.apply(c, *target, args);
                                 return Value();
                               }
                               // The operation text is only used on this path; rows with other
                               // refusal kinds carry nullptr there.
                               if (row.refusal == RefusalKind::InvalidOperation)
                                 return c._refuse_operation(caller, row.operation);
                               return c._handle_invalid_request(row.refusal, {.clienthost = caller.host, .pid = caller.pid});
                             },
                             row.wrap, row.summary, row.rows},
              row.doc);
  }
  // The identity rows are shared by set_runinfo and set_ancestor_initinfo; further keys of both
  // are not listed as rows.
  const ArgsDef& identity = identity_rows();
  // Registered directly rather than as a value row, because its LXHandler branch and lazy RunInfo
  // do not fit a single target and apply.
  table.add(MappingRequest{"set_runinfo", &Conductor::set_runinfo, Wrap::LogIt,
                           "Sets run information of the current context.", identity},
            {.context = kRuninfoContexts, .answers = "nil", .keys = help::runinfo_keys()});
  // Registered directly because the target depends on the generations key, which must be removed
  // from the values before they are handed on.
  table.add(MappingRequest{"set_ancestor_initinfo", &Conductor::set_ancestor_initinfo, Wrap::LogIt,
                           "Sets init information of the element `generations` parent links above the "
                           "current context (1 when not given).",
                           identity},
            {.details = "The other keys are those that set_initinfo takes in the element reached.",
             .context = "a context whose ancestor that many links up has init information; refused "
                        "otherwise",
             .answers = "nil",
             .keys = {{"generations", "integer", Need::Optional, "how many parent links up; 1 when not given"}}});
  // Declares unittest as a boolean row and uses Wrap::None, like unpause and print_client_tree.
  table.add(
      MappingRequest{"set_sectiontype",
                     &Conductor::set_sectiontype,
                     Wrap::None,
                     "Switches unit-test mode, in which results of sections are counted, for all clients.",
                     {{"pid", 1, Kind::Text}, {"clienthost", 1, Kind::Text}, {"unittest", 1, Kind::Bool}}},
      {.context = "any", .answers = "nil", .keys = {{.name = "unittest", .note = "true switches the mode on"}}});
  // The only request here taking a list of values rather than a mapping; the list is ignored.
  table.add(
      ValuesRequest{"print_client_tree",
                    [](Conductor& c, const List&) { return c.print_client_tree(); },
                    Wrap::None,
                    "Writes the tree of clients with their context stacks to the server's standard output "
                    "(what a pipe cannot take at once is dropped, with a warning in the report log).",
                    {""},
                    "n:S"},
      {.answers = "nil"});
}

}  // namespace relvo
