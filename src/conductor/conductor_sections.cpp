// The innermost contexts: steps, sections and the stops of common sections
// and clauses.
#include <stdexcept>
#include <string>

#include "conductor/conductor.hpp"
#include "testscript/basetrial.hpp"
#include "testscript/clause.hpp"
#include "testscript/result.hpp"
#include "testscript/stanza.hpp"
#include "testscript/stride.hpp"
#include "testscript/testscript.hpp"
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

Value Conductor::start_stride(const List& params) {
  Mapping args = request_mapping(params, "start_stride");
  ParamGuard::validate({{"id", 1, Kind::Text},
                        {"index", 1, Kind::Text},
                        {"logfilepath", 1, Kind::Text},
                        {"name", 1, Kind::Text},
                        {"continue_", 1, Kind::Bool}},
                       args);
  const Value host = request_host(args);
  const Value pid = request_pid(args);
  DocNodePtr cur = _get_current_context(host, pid);
  const bool fits = is_kind(cur, CtxKind::Clause) || is_kind(cur, CtxKind::Stride) ||
                    (is_kind(cur, CtxKind::Stanza) && !is_common_section(*cur));
  if (!fits)
    return _handle_invalid_request(
        "invalid_start_request",
        {.cur_ctx = cur, .received_ctx = CtxKind::Stride, .clienthost = host, .pid = pid});
  const Value id = args.at("id");
  if (DocNodePtr existing = find_stride(cur, id)) {
    existing->set_args(args);
    return _handle_invalid_request(
        "duplicate_id",
        {.cur_ctx = cur, .received_ctx = CtxKind::Stride, .clienthost = host, .pid = pid, .id = id});
  }
  DocNodePtr step = add_stride(cur, args);
  step->start_logfile(request_logfile(args));
  step->set_parent(cur);
  _push_context(step, host, pid);
  return Value();
}

Value Conductor::stop_stride(const List& params) {
  Mapping args = request_mapping(params, "stop_stride");
  ParamGuard::validate({{"pid", 1, Kind::Text}, {"clienthost", 1, Kind::Text}}, args);
  const Value host = request_host(args);
  const Value pid = request_pid(args);
  DocNodePtr cur = _get_current_context(host, pid);
  if (!is_kind(cur, CtxKind::Stride))
    return _handle_invalid_request(
        "invalid_stop_request",
        {.cur_ctx = cur, .received_ctx = CtxKind::Stride, .clienthost = host, .pid = pid});
  if (const Value* result = args.find("result")) {
    // A step keeps its result as given: not lower-cased, not counted.
    if (!result->is_mapping())
      throw std::invalid_argument("result must be a mapping, not " + type_name(*result));
    cur->child_as<Result>("result")->set_args(result->as_mapping());
  }
  cur->stop();
  cur->stop_logfile();
  _pop_context(host, pid);
  return Value();
}

Value Conductor::start_stanza(const List& params) {
  Mapping args = request_mapping(params, "start_stanza");
  ParamGuard::validate({{"sectionid", 1, Kind::Text},
                        {"logfilepath", 1, Kind::Text},
                        {"pid", 1, Kind::Text},
                        {"clienthost", 1, Kind::Text},
                        {"extra", 0, Kind::Mapping},
                        {"description", 0, Kind::Text}},
                       args);
  const Value host = request_host(args);
  const Value pid = request_pid(args);
  DocNodePtr cur = _get_current_context(host, pid);
  RefusalDetails misplaced{.cur_ctx = cur, .received_ctx = CtxKind::Stanza, .clienthost = host, .pid = pid};
  if (!is_kind(cur, CtxKind::BaseTrial) && !is_kind(cur, CtxKind::TestScript))
    return _handle_invalid_request("invalid_start_request", misplaced);
  const Value sectionid = args.at("sectionid");
  if (DocNodePtr existing = find_stanza(cur, sectionid)) {
    existing->set_args(args);
    RefusalDetails duplicate = misplaced;
    duplicate.id = sectionid;
    return _handle_invalid_request("duplicate_id", duplicate);
  }
  DocNodePtr section = add_stanza(cur, args);
  if (!section) return _handle_invalid_request("invalid_start_request", misplaced);
  section->start_logfile(request_logfile(args));
  section->set_parent(cur);
  _push_context(section, host, pid);
  return Value();
}

// Closes the caller's current context when `fits` accepts it: its result
// first when the request carries one, then its clock and log slice, then the
// caller's own stack.
Value Conductor::_stop_section(Mapping& args, CtxKind received, bool (*fits)(const DocNode&)) {
  const Value host = request_host(args);
  const Value pid = request_pid(args);
  DocNodePtr cur = _get_current_context(host, pid);
  if (!cur || !fits(*cur))
    return _handle_invalid_request(
        "invalid_stop_request", {.cur_ctx = cur, .received_ctx = received, .clienthost = host, .pid = pid});
  if (args.contains("result")) call("set_result", List{Value(args)});
  cur->stop();
  cur->stop_logfile();
  _pop_context(host, pid);
  return Value();
}

Value Conductor::stop_stanza(const List& params) {
  Mapping args = request_mapping(params, "stop_stanza");
  ParamGuard::validate({{"pid", 1, Kind::Text}, {"clienthost", 1, Kind::Text}, {"result", 0, Kind::Mapping}},
                       args);
  return _stop_section(args, CtxKind::Stanza, [](const DocNode& e) { return is_kind(e, CtxKind::Stanza); });
}

// A common-section stop checks the tag of the current context and hands over
// to stop_stanza, which stops the section and passes a given result on.
Value Conductor::_stop_common(Mapping args, std::string_view tag, bool with_result_row) {
  ArgsDef rows{{"pid", 1, Kind::Text}, {"clienthost", 1, Kind::Text}};
  if (with_result_row) rows.push_back({"result", 0, Kind::Mapping});
  ParamGuard::validate(rows, args);
  const Value host = request_host(args);
  const Value pid = request_pid(args);
  DocNodePtr cur = _get_current_context(host, pid);
  if (!cur || cur->get_tag() != tag)
    return _handle_invalid_request(
        "invalid_stop_request",
        {.cur_ctx = cur, .received_ctx = CtxKind::Stanza, .clienthost = host, .pid = pid});
  return call("stop_stanza", List{Value(std::move(args))});
}

Value Conductor::stop_commonsetup(const List& params) {
  return _stop_common(request_mapping(params, "stop_commonsetup"), "commonSetup", true);
}
Value Conductor::stop_commonverify(const List& params) {
  return _stop_common(request_mapping(params, "stop_commonverify"), "commonVerify", false);
}
Value Conductor::stop_commoncleanup(const List& params) {
  return _stop_common(request_mapping(params, "stop_commoncleanup"), "commonCleanup", false);
}
Value Conductor::stop_commonmodify(const List& params) {
  return _stop_common(request_mapping(params, "stop_commonmodify"), "commonModify", false);
}

Value Conductor::stop_clause(const List& params) {
  Mapping args = request_mapping(params, "stop_clause");
  ParamGuard::validate({{"pid", 1, Kind::Text}, {"clienthost", 1, Kind::Text}, {"result", 0, Kind::Mapping}},
                       args);
  return _stop_section(args, CtxKind::Clause, [](const DocNode& e) { return is_kind(e, CtxKind::Clause); });
}

}  // namespace relvo
