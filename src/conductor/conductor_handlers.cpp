// Handler sections, lxhandler runs, handler declarations of test scripts and
// the clean section.
//
// The nine kinds of handler section are rows of one table: each row gives
// the start and stop requests with their tables, the tag, the kind of the
// parent and where the parent keeps its sections. Every start goes through
// _start_infrahandlersection and every stop through _stop_infrahandlersection.
#include <memory>
#include <string>
#include <vector>

#include "conductor/conductor.hpp"
#include "conductor/log_it.hpp"
#include "handlers.hpp"
#include "testscript/basetrial.hpp"
#include "testscript/testscript.hpp"
#include "testscriptinitinfo/hookspec.hpp"
#include "testsuite/clean.hpp"
#include "testsuite/testsuite.hpp"
#include "toplevel/docnode.hpp"
#include "toplevel/relvo_apex.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

namespace {

// One kind of handler section.
struct HandlerKind {
  const char* tag;
  CtxKind parent;     // the current context must be of this kind, or derived from it
  const char* place;  // the parent's list of these sections, or its field
  bool replaces;      // assigned to that field (a later section replaces the earlier one), not appended
  // The start request. Its mapping is checked against `start_rows` and
  // `start_unchecked` (keys read without a row) before it runs; the values in
  // `start_late`, read without a row of the table, are checked only once the
  // caller's current context was found, so an unknown caller is reported
  // first. No start has a name or log path of another type than text.
  const char* start;
  ArgsDef start_rows;
  Keys start_unchecked;
  ArgsDef start_late;
  // The stop request: its table, and the keys it reads without a row.
  const char* stop;
  ArgsDef stop_rows;
  Keys stop_unchecked;
};

const std::vector<HandlerKind>& handler_kinds() {
  const ArgRow pid{"pid", 1, Kind::Text};
  const ArgRow host{"clienthost", 1, Kind::Text};
  const ArgRow name{"name", 1, Kind::Text};
  const ArgRow logfile{"logfilepath", 0, Kind::Text};
  // Present, text or none.
  const ArgRow given_logfile{"logfilepath", 1, Kind::Text};
  const ArgsDef named{pid, host, name, logfile};
  constexpr bool append = false;
  constexpr bool assign = true;
  // clang-format off
  static const std::vector<HandlerKind> rows{
      {"setupHandler", CtxKind::TestSuite, "setuphandlers", append,
       "start_setuphandler", {pid, host, logfile}, {}, {name},
       "stop_setuphandler", {pid}, {"clienthost"}},
      {"prerunHandler", CtxKind::TestSuite, "prerunhandlers", append,
       "start_prerunhandler", named, {}, {},
       "stop_prerunhandler", {host, pid}, {}},
      {"postrunHandler", CtxKind::TestSuite, "postrunhandlers", append,
       "start_postrunhandler", {pid, host}, {}, {name, given_logfile},
       "stop_postrunhandler", {host, pid}, {}},
      {"reportHandler", CtxKind::TestSuite, "reporthandler", assign,
       "start_reporthandler", named, {}, {},
       "stop_reporthandler", {host, pid}, {}},
      {"pretestHandler", CtxKind::TestScript, "pretesthandlers", append,
       "start_pretesthandler", named, {}, {},
       "stop_pretesthandler", {host, pid}, {}},
      {"posttestHandler", CtxKind::TestScript, "posttesthandlers", append,
       "start_posttesthandler", named, {}, {},
       "stop_posttesthandler", {pid, host}, {}},
      {"pretestcaseHandler", CtxKind::Trial, "pretestcasehandlers", append,
       "start_pretestcasehandler", named, {}, {},
       "stop_pretestcasehandler", {pid, host}, {}},
      // No table: the caller's identity is read as it is.
      {"posttestcaseHandler", CtxKind::Trial, "posttestcasehandlers", append,
       "start_posttestcasehandler", {}, {"clienthost", "pid"}, {name, given_logfile},
       "stop_posttestcasehandler", {pid}, {"clienthost"}},
      {"trialHandler", CtxKind::BaseTrial, "trialhandlers", append,
       "start_trialhandler", named, {}, {},
       "stop_trialhandler", {pid}, {"clienthost"}},
  };
  // clang-format on
  return rows;
}

// The parent kind as the help texts name it.
const char* parent_words(CtxKind parent) {
  switch (parent) {
    case CtxKind::TestSuite:
      return "the test suite";
    case CtxKind::TestScript:
      return "a test script";
    case CtxKind::Trial:
      return "a testcase";
    default:
      return "a testcase or subtest";
  }
}

// The existing handler section of `tag` and `name` in a parent of any kind
// that keeps handler sections; null when there is none.
DocNodePtr find_infrahandler(const DocNodePtr& parent, const std::string& tag, const Value& name) {
  if (auto s = std::dynamic_pointer_cast<TestSuite>(parent)) return s->get_infrahandler(tag, name);
  if (auto s = std::dynamic_pointer_cast<TestScript>(parent)) return s->get_infrahandler(tag, name);
  if (auto t = std::dynamic_pointer_cast<BaseTrial>(parent)) return t->get_infrahandler(tag, name);
  return nullptr;
}

// The start request of a kind: the caller's current context, then the values
// read without a row, then the core; the new section joins its parent.
Value start_handler(Conductor& c, const HandlerKind& kind, const Mapping& args) {
  const Value& host = request_host(args);
  const Value& pid = request_pid(args);
  const DocNodePtr cur = c._get_current_context(host, pid);
  ParamGuard::validate(kind.start_late, args);
  const Value* logfilepath = args.find("logfilepath");
  DocNodePtr section = c._start_infrahandlersection(kind.tag, args.at("name"), cur, {kind.parent}, host, pid,
                                                    logfilepath ? *logfilepath : Value());
  if (!section) return Value();
  if (kind.replaces)
    cur->set_field(kind.place, section);
  else
    cur->list_field(kind.place).push_back(section);
  return Value();
}

}  // namespace

const std::vector<TagStop>& handler_section_tags() {
  static const std::vector<TagStop> tags = [] {
    std::vector<TagStop> out;
    for (const HandlerKind& k : handler_kinds()) out.push_back({k.tag, k.stop});
    return out;
  }();
  return tags;
}

// ---------------------------------------------------------------- handler-section core

DocNodePtr Conductor::_start_infrahandlersection(const std::string& tag, const Value& name,
                                                 const DocNodePtr& cur_ctx,
                                                 const std::vector<CtxKind>& valid_contexts,
                                                 const Value& clienthost, const Value& pid,
                                                 const Value& logfilepath) {
  const Caller c{clienthost, pid, cur_ctx};
  bool valid = false;
  for (CtxKind k : valid_contexts) valid = valid || is_kind(cur_ctx, k);
  if (!valid) {
    _refuse(RefusalKind::InvalidStartRequest, c, CtxKind::InfraHandlerSection);
    return nullptr;
  }
  // A section of that tag and name refuses the start, open or long stopped.
  if (find_infrahandler(cur_ctx, tag, name)) {
    _handle_invalid_request(RefusalKind::DuplicateInfraHandler,
                            {.clienthost = clienthost, .pid = pid, .tag = tag, .name = str(name)});
    return nullptr;
  }
  auto section = make_element<InfraHandlerSection>(Value(tag), name);
  // The slice is taken in the given log file, else in the parent's; in none
  // when neither is known.
  std::string path = logfilepath.is_text() ? logfilepath.as_text() : std::string();
  if (path.empty()) path = cur_ctx->get_logfilepath();
  Opening how{.start = true};
  if (!path.empty()) how.logfile = path;
  _open(c, section, how);
  return section;
}

Value Conductor::_stop_infrahandlersection(const Value& clienthost, const Value& pid,
                                           const std::string& tag) {
  return log_it(*_log, "_stop_infrahandlersection",
                List{Value(Mapping{{"clienthost", clienthost}, {"pid", pid}})}, [&] {
                  const Caller c = _caller(clienthost, pid);
                  if (!is_kind(c.cur, CtxKind::InfraHandlerSection))
                    return _refuse(RefusalKind::InvalidStopRequest, c, CtxKind::InfraHandlerSection);
                  // A handler section of another tag: the message names, as
                  // the received context, a section of the requested tag
                  // without a name.
                  if (!tag.empty() && c.cur->get_tag() != tag)
                    return _refuse(RefusalKind::InvalidStopRequest, c,
                                   make_element<InfraHandlerSection>(Value(tag)));
                  _close_current(c, true);
                  return Value();
                });
}

// ---------------------------------------------------------------- lxhandlers

Value Conductor::add_testscript_lxhandler(const Mapping& args) {
  const Caller c = _caller(args);
  auto script = std::dynamic_pointer_cast<TestScript>(c.cur);
  if (!script)
    return _refuse_operation(c, "add testscript lxhandler");
  auto declaration = make_element<HookSpec>();
  // A declaration is for testcases unless it names its type.
  const Value* type = args.find("type");
  declaration->set_args(Mapping{
      {"name", args.at("name")}, {"criteria", args.at("criteria")}, {"type", type ? *type : "testcase"}});
  script->initinfo()->add_lxhandler(declaration);
  return Value();
}

Value Conductor::start_lxhandler(const Mapping& args) {
  const Caller c = _caller(args);
  if (!is_kind(c.cur, CtxKind::BaseTrial) && !is_kind(c.cur, CtxKind::Stanza))
    return _refuse(RefusalKind::InvalidStartRequest, c, CtxKind::LXHandler);
  auto handler = make_element<LXHandler>();
  // Without a condition the run keeps the empty one.
  Mapping values{{"name", args.at("name")}};
  if (const Value* condition = args.find("condition")) values.set("condition", *condition);
  handler->set_args(values);
  c.cur->list_field("lxhandlers").push_back(handler);
  _open(c, handler, {.start = true});
  return Value();
}

Value Conductor::stop_lxhandler(const Mapping& args) { return _stop_leaf(args, CtxKind::LXHandler); }

// ---------------------------------------------------------------- clean

Value Conductor::start_clean(const Mapping& args) {
  const Caller c = _caller(args);
  const TestSuitePtr suite = _relvo->testsuite();
  // One clean per suite, also once it was stopped; tested before the place.
  if (suite->clean()) {
    _log->debug("Clean already exists. Only 1 clean is permitted.");
    return _refuse(RefusalKind::InvalidStartRequest, c, CtxKind::Clean);
  }
  if (!is_kind(c.cur, CtxKind::TestSuite))
    return _refuse(RefusalKind::InvalidStartRequest, c, CtxKind::Clean);
  auto clean = make_element<Clean>();
  suite->set_clean(clean);
  _open(c, clean, {.start = true, .link = false});
  return Value();
}

Value Conductor::stop_clean(const Mapping& args) { return _stop_leaf(args, CtxKind::Clean); }

// ---------------------------------------------------------------- request table

void Conductor::add_handler_requests(RequestTable& table) {
  for (const HandlerKind& kind : handler_kinds()) {
    const std::string tag = kind.tag;
    table.add(MappingRequest{
                  kind.start, [&kind](Conductor& c, const Mapping& args) { return start_handler(c, kind, args); },
                  Wrap::LogIt, "Opens a handler section tagged " + tag + ".", kind.start_rows,
                  kind.start_unchecked, 'n', kind.start_late},
              {.context = std::string(parent_words(kind.parent)) +
                          "; refused in any other. A section of this tag and name that the parent holds "
                          "already, open or closed, refuses the start as a duplicate",
               .answers = "nil",
               .keys = {{.name = "name", .note = "the section's name"},
                        {.name = "logfilepath", .note = "its log file; the parent's when none or \"\""}}});
    table.add(MappingRequest{kind.stop,
                             [tag](Conductor& c, const Mapping& args) {
                               c._stop_infrahandlersection(request_host(args), request_pid(args), tag);
                               return Value();
                             },
                             Wrap::LogIt, "Closes the handler section tagged " + tag + ".", kind.stop_rows,
                             kind.stop_unchecked},
              {.context = "a handler section tagged " + tag + "; refused in any other", .answers = "nil"});
  }
  const ArgRow pid{"pid", 1, Kind::Text};
  const ArgRow host{"clienthost", 1, Kind::Text};
  table.add(MappingRequest{
      "add_testscript_lxhandler",
      &Conductor::add_testscript_lxhandler,
      Wrap::LogIt,
      "Declares a handler of the test script (type testcase or section).",
      {pid, host, {"name", 1, Kind::Text}, {"criteria", 1, Kind::Text}, {"type", 0, Kind::Text}}},
            {.context = "a test script; refused in any other",
             .answers = "nil; fault 104 for another type",
             .keys = {{.name = "name", .note = "the handler's name"},
                      {.name = "criteria", .note = "when it runs"},
                      {.name = "type", .note = "one of: testcase, section; testcase when not given"}}});
  table.add(MappingRequest{"start_lxhandler",
                           &Conductor::start_lxhandler,
                           Wrap::LogIt,
                           "Opens a run of a handler in a testcase, subtest or section.",
                           {pid, host, {"name", 1, Kind::Text}, {"condition", 0, Kind::Text}}},
            {.context = "a testcase, subtest or section; refused in any other",
             .answers = "nil",
             .keys = {{.name = "name", .note = "the handler's name"},
                      {.name = "condition", .note = "why it runs; empty when not given"}}});
  table.add(MappingRequest{"stop_lxhandler", &Conductor::stop_lxhandler, Wrap::LogIt, "Closes an lxhandler.",
                           identity_rows()},
            {.context = "an lxhandler run; refused in any other", .answers = "nil"});
  const ArgsDef clean_rows{pid, host, {"logfilepath", 0, Kind::Text}};
  const std::vector<KeyHelp> unread_logfile{{.name = "logfilepath", .note = "not read"}};
  table.add(MappingRequest{"start_clean", &Conductor::start_clean, Wrap::None,
                           "Opens the test suite's one clean section.", clean_rows},
            {.context = "the test suite; refused in any other, and once the suite has a clean section, "
                        "open or closed",
             .answers = "nil",
             .keys = unread_logfile});
  table.add(MappingRequest{"stop_clean", &Conductor::stop_clean, Wrap::None, "Closes clean.", clean_rows},
            {.context = "the clean section; refused in any other", .answers = "nil", .keys = unread_logfile});
}

}  // namespace relvo
