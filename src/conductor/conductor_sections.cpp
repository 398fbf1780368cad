// The innermost contexts: steps, sections, the common sections of a test
// script and their clauses.
#include <algorithm>
#include <string>

#include "conductor/conductor.hpp"
#include "testscript/basetrial.hpp"
#include "testscript/clause.hpp"
#include "testscript/result.hpp"
#include "testscript/stanza.hpp"
#include "testscript/stride.hpp"
#include "testscript/testscript.hpp"
#include "toplevel/named_args.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

namespace {

bool is_common_section(const DocNode& e) { return Stanza::is_common_section_tag(e.get_tag()); }

// The step lookup and creation of the three kinds that hold steps.
DocNodePtr find_stride(const DocNodePtr& parent, const Value& id) {
  if (auto s = std::dynamic_pointer_cast<Stanza>(parent)) return s->get_stride(id);
  if (auto c = std::dynamic_pointer_cast<Clause>(parent)) return c->get_stride(id);
  return std::dynamic_pointer_cast<Stride>(parent)->get_stride(id);
}

DocNodePtr add_stride(const DocNodePtr& parent, const Mapping& args) {
  if (auto s = std::dynamic_pointer_cast<Stanza>(parent)) return s->add_stride(args);
  if (auto c = std::dynamic_pointer_cast<Clause>(parent)) return c->add_stride(args);
  return std::dynamic_pointer_cast<Stride>(parent)->add_stride(args);
}

// Section lookup and creation of a testcase, subtest or test script.
DocNodePtr find_stanza(const DocNodePtr& container, const Value& id) {
  if (auto t = std::dynamic_pointer_cast<BaseTrial>(container)) return t->get_stanza(id);
  return std::dynamic_pointer_cast<TestScript>(container)->get_stanza(id);
}

DocNodePtr add_stanza(const DocNodePtr& container, const Mapping& args) {
  if (auto t = std::dynamic_pointer_cast<BaseTrial>(container)) return t->add_stanza(args);
  return std::dynamic_pointer_cast<TestScript>(container)->add_stanza(args);
}

}  // namespace

Value Conductor::start_stride(const Mapping& args) {
  const Caller c = _caller(args);
  const bool fits = is_kind(c.cur, CtxKind::Clause) || is_kind(c.cur, CtxKind::Stride) ||
                    (is_kind(c.cur, CtxKind::Stanza) && !is_common_section(*c.cur));
  if (!fits) return _refuse(RefusalKind::InvalidStartRequest, c, CtxKind::Stride);
  const Value id = args.at("id");
  if (DocNodePtr existing = find_stride(c.cur, id)) {
    existing->set_args(args);
    return _refuse(RefusalKind::DuplicateId, c, CtxKind::Stride, id);
  }
  _open(c, add_stride(c.cur, args), {.logfile = request_logfile(args)});
  return Value();
}

Value Conductor::stop_stride(const Mapping& args) {
  const Caller c = _caller(args);
  if (!is_kind(c.cur, CtxKind::Stride)) return _refuse(RefusalKind::InvalidStopRequest, c, CtxKind::Stride);
  // A step keeps its result as given: not lower-cased, not counted.
  if (const Value* result = args.find("result"))
    c.cur->child_as<Result>("result")->set_args(named_args(*result, "result"));
  _close_current(c, true);
  return Value();
}

Value Conductor::start_stanza(const Mapping& args) {
  const Caller c = _caller(args);
  if (!is_kind(c.cur, CtxKind::BaseTrial) && !is_kind(c.cur, CtxKind::TestScript))
    return _refuse(RefusalKind::InvalidStartRequest, c, CtxKind::Stanza);
  const Value sectionid = args.at("sectionid");
  if (DocNodePtr existing = find_stanza(c.cur, sectionid)) {
    existing->set_args(args);
    return _refuse(RefusalKind::DuplicateId, c, CtxKind::Stanza, sectionid);
  }
  DocNodePtr section = add_stanza(c.cur, args);
  if (!section) return _refuse(RefusalKind::InvalidStartRequest, c, CtxKind::Stanza);
  _open(c, section, {.logfile = request_logfile(args)});
  return Value();
}

Value Conductor::stop_stanza(const Mapping& args) { return _stop_with_result(args, CtxKind::Stanza); }

// A common-section start names its section by the id of its kind, in the
// mapping that start_stanza receives, whatever id the caller sent.
Value Conductor::_start_common(const Mapping& given, std::string_view sectionid, bool description_step) {
  Mapping args = given;
  args.set("sectionid", Value(sectionid));
  const Caller c = _caller(args);
  if (!is_kind(c.cur, CtxKind::TestScript))
    return _refuse(RefusalKind::InvalidStartRequest, c, CtxKind::Stanza);
  call("start_stanza", List{Value(args)});
  const Value* description = args.find("description");
  if (!description_step || !description) return Value();
  // Only the section that this request opened takes the description: after
  // a refused or repeated start (lenient mode) the test script is still
  // current, and its own description is left alone.
  const DocNodePtr section = _get_current_context(c.host, c.pid);
  if (section == c.cur) return Value();
  const Mapping attrs{{"pid", c.pid}, {"clienthost", c.host}, {"description", *description}};
  call("set_attribute", List{Value(attrs)});
  return Value();
}

// A common-section stop checks the tag of the current context and hands over
// to stop_stanza, which stops the section and passes a given result on.
Value Conductor::_stop_common(const Mapping& args, std::string_view tag) {
  const Caller c = _caller(args);
  if (!c.cur || c.cur->get_tag() != tag) return _refuse(RefusalKind::InvalidStopRequest, c, CtxKind::Stanza);
  return call("stop_stanza", List{Value(args)});
}

Value Conductor::start_clause(const Mapping& args) {
  const Caller c = _caller(args);
  auto section = std::dynamic_pointer_cast<Stanza>(c.cur);
  const auto& parents = Clause::valid_parents;
  if (!section || std::find(parents.begin(), parents.end(), section->get_tag()) == parents.end())
    return _refuse(RefusalKind::InvalidStartRequest, c, CtxKind::Clause);
  const Value name = args.at("name");
  if (ClausePtr existing = section->get_clause(name)) {
    existing->set_args(args);
    return _refuse(RefusalKind::DuplicateId, c, CtxKind::Clause, name);
  }
  ClausePtr clause = section->add_clause(args);
  // A clause given no log path of its own writes into its section's log; a
  // path given as "" stays "".
  const std::string path = args.contains("logfilepath") ? request_logfile(args) : section->get_logfilepath();
  _open(c, clause, {.logfile = path});
  return Value();
}

Value Conductor::stop_clause(const Mapping& args) { return _stop_with_result(args, CtxKind::Clause); }

namespace {

// The argument tables of the common-section starts: one for common setup,
// verify and modify, one for common cleanup.
const ArgsDef& common_start_rows() {
  static const ArgsDef rows{{"logfilepath", 1, Kind::Text}, {"pid", 1, Kind::Text},
                            {"clienthost", 1, Kind::Text},  {"name", 0, Kind::Text},
                            {"module", 0, Kind::Text},      {"description", 0, Kind::Text},
                            {"path", 0, Kind::Text}};
  return rows;
}
const ArgsDef& common_cleanup_start_rows() {
  static const ArgsDef rows{{"logfilepath", 1, Kind::Text},
                            {"pid", 1, Kind::Text},
                            {"clienthost", 1, Kind::Text},
                            {"extra", 0, Kind::Mapping},
                            {"description", 0, Kind::Text}};
  return rows;
}

// The keys of a section's own setter that its starts hand on, besides
// their rows.
std::vector<KeyHelp> section_keys() {
  using Need = KeyHelp::Need;
  return {help::xref(Need::Optional),
          help::logfile(Need::Optional),
          help::runinfo(),
          {"checkpoint", "mapping", Need::Optional, "adds a checkpoint",
           {{"name", "text", Need::Optional}, {"result", "text", Need::Optional}}},
          help::extra(),
          {"description", "text", Need::Optional, "kept among the extra values"}};
}

// The starts of the four common sections, which differ only in these points.
struct CommonStart {
  const char* request;
  const char* sectionid;
  const ArgsDef& (*rows)();
  bool description_step;  // a given description is set on the new section
};
constexpr CommonStart kCommonStarts[] = {
    {"start_commonsetup", "commonSetup", common_start_rows, true},
    {"start_commonverify", "commonVerify", common_start_rows, false},
    {"start_commoncleanup", "commonCleanup", common_cleanup_start_rows, false},
    {"start_commonmodify", "commonModify", common_start_rows, false},
};

// The stops of the four common sections, which differ only in these points.
struct CommonStop {
  const char* request;
  const char* tag;
  bool result_row;  // whether its own table checks a given result
};
constexpr CommonStop kCommonStops[] = {
    {"stop_commonsetup", "commonSetup", true},
    {"stop_commonverify", "commonVerify", false},
    {"stop_commoncleanup", "commonCleanup", false},
    {"stop_commonmodify", "commonModify", false},
};

}  // namespace

void Conductor::add_section_requests(RequestTable& table) {
  using Need = KeyHelp::Need;
  const KeyHelp result_first = help::result(Need::Optional, "set first, as set_result sets it");
  table.add(MappingRequest{"start_stride",
                           &Conductor::start_stride,
                           Wrap::LogIt,
                           "Opens a step.",
                           {{"id", 1, Kind::Text},
                            {"index", 1, Kind::Text},
                            {"logfilepath", 1, Kind::Text},
                            {"name", 1, Kind::Text},
                            {"continue_", 1, Kind::Bool}},
                           {"clienthost", "pid"}},
            {.context = "a section that is not a common section, a common subsection or a step; "
                        "refused in any other. An id that the parent holds already updates that step "
                        "with the other values and is refused as a duplicate",
             .answers = "nil",
             .keys = {{.name = "id", .note = "the step's id"},
                      {.name = "index", .note = "its position, as text (\"1\", not 1)"},
                      {.name = "logfilepath", .note = "its log file"},
                      {.name = "name", .note = "also its description"},
                      {.name = "continue_", .note = "whether the test goes on after the step fails"},
                      help::xref(Need::Optional),
                      help::logfile(Need::Optional),
                      help::runinfo(),
                      help::result(Need::Optional, "stored, never counted", true),
                      help::extra(),
                      {"description", "text", Need::Optional, "kept among the extra values"}}});
  table.add(MappingRequest{"stop_stride", &Conductor::stop_stride, Wrap::LogIt,
                           "Closes a step; a given result is stored as given.", identity_rows()},
            {.context = "a step; refused in any other",
             .answers = "nil",
             .keys = {help::result(Need::Optional, "stored as given, never counted", true)}});
  table.add(MappingRequest{"start_stanza",
                           &Conductor::start_stanza,
                           Wrap::LogIt,
                           "Opens a section.",
                           {{"sectionid", 1, Kind::Text},
                            {"logfilepath", 1, Kind::Text},
                            {"pid", 1, Kind::Text},
                            {"clienthost", 1, Kind::Text},
                            {"extra", 0, Kind::Mapping},
                            {"description", 0, Kind::Text}}},
            {.details = "A testcase or subtest keeps its sections with the ids setup, test and cleanup (these "
                        "three, in lower case) apart from its other sections: the details report holds them, "
                        "but the HTML log view, the diagnostics and script digests "
                        "(generate_diagnostics_report, generate_script_report), get_summary_test and the "
                        "diagnostics of the tracking-service export leave them out.",
             .context = "a testcase or subtest (any section id but the four common ones; setup, test and "
                        "cleanup once each), or a test script (only the ids commonSetup, commonVerify, "
                        "commonCleanup and commonModify); refused in any other. An id that the parent "
                        "holds already updates that section and is refused as a duplicate",
             .answers = "nil",
             .keys = [] {
               std::vector<KeyHelp> keys{{.name = "sectionid", .note = "the section's id, also its name"},
                                         {.name = "logfilepath", .note = "its log file"}};
               for (KeyHelp& k : section_keys()) keys.push_back(std::move(k));
               return keys;
             }()});
  table.add(MappingRequest{"stop_stanza", &Conductor::stop_stanza, Wrap::LogIt,
                           "Closes a section of any tag; a given result is set first.",
                           identity_rows_with_result()},
            {.context = "a section of any tag, common sections included; refused in any other",
             .answers = "nil",
             .keys = {result_first}});
  for (const CommonStart& row : kCommonStarts) {
    table.add(MappingRequest{
                  row.request,
                  [sectionid = row.sectionid, step = row.description_step](Conductor& c, const Mapping& args) {
                    return c._start_common(args, sectionid, step);
                  },
                  Wrap::LogIt,
                  std::string("Opens the section ") + row.sectionid + " of the current test script" +
                      (row.description_step ? "; a given description becomes its description." : "."),
                  row.rows()},
              {.context = "a test script; refused in any other. One section of this kind per test script: "
                          "a second start updates it and is refused as a duplicate",
               .answers = "nil",
               .keys = [&row] {
                 std::vector<KeyHelp> keys{{.name = "logfilepath", .note = "the section's log file"}};
                 // A section of a test script keeps neither a name, a module nor a path.
                 for (const ArgRow& r : row.rows())
                   if (r.name == "name" || r.name == "module" || r.name == "path")
                     keys.push_back({.name = r.name, .note = "checked, not stored"});
                 for (KeyHelp& k : section_keys()) keys.push_back(std::move(k));
                 return keys;
               }()});
  }
  for (const CommonStop& row : kCommonStops) {
    table.add(MappingRequest{
                  row.request,
                  [tag = row.tag](Conductor& c, const Mapping& args) { return c._stop_common(args, tag); },
                  Wrap::LogIt, std::string("Closes the section tagged ") + row.tag + " through stop_stanza.",
                  row.result_row ? identity_rows_with_result() : identity_rows()},
              {.context = std::string("the section ") + row.tag + "; refused in any other",
               .answers = "nil",
               .keys = {result_first}});
  }
  table.add(MappingRequest{"start_clause",
                           &Conductor::start_clause,
                           Wrap::LogIt,
                           "Opens a common subsection in the current common section.",
                           {{"pid", 1, Kind::Text},
                            {"clienthost", 1, Kind::Text},
                            {"logfilepath", 0, Kind::Text},
                            {"variance", 0, Kind::Text},
                            {"name", 1, Kind::Text},
                            {"xref", 0, Kind::Mapping},
                            {"id", 0, Kind::Mapping},
                            {"module", 0, Kind::Text},
                            {"description", 0, Kind::Text},
                            {"path", 0, Kind::Text}}},
            {.context = "a common section; refused in any other. A name that the section holds already "
                        "updates that subsection and is refused as a duplicate",
             .answers = "nil",
             .keys = [] {
               std::vector<KeyHelp> keys{
                   {.name = "logfilepath", .note = "its log file; the section's when not given"},
                   {.name = "name", .note = "the subsection's name, also its id"},
                   help::xref(),
                   help::id(),
                   help::logfile(Need::Optional),
                   help::extra()};
               for (KeyHelp& k : help::runinfo_keys()) keys.push_back(std::move(k));
               return keys;
             }()});
  table.add(MappingRequest{"stop_clause", &Conductor::stop_clause, Wrap::LogIt,
                           "Closes a common subsection; a given result is set first.",
                           identity_rows_with_result()},
            {.context = "a common subsection; refused in any other",
             .answers = "nil",
             .keys = {result_first}});
}

}  // namespace relvo
