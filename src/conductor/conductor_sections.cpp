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
  const Caller c = _caller(args);
  const bool fits = is_kind(c.cur, CtxKind::Clause) || is_kind(c.cur, CtxKind::Stride) ||
                    (is_kind(c.cur, CtxKind::Stanza) && !is_common_section(*c.cur));
  if (!fits) return _refuse("invalid_start_request", c, CtxKind::Stride);
  const Value id = args.at("id");
  if (DocNodePtr existing = find_stride(c.cur, id)) {
    existing->set_args(args);
    return _refuse("duplicate_id", c, CtxKind::Stride, id);
  }
  _open_in_current(c, add_stride(c.cur, args), args);
  return Value();
}

Value Conductor::stop_stride(const List& params) {
  Mapping args = request_mapping(params, "stop_stride");
  ParamGuard::validate(identity_rows(), args);
  const Caller c = _caller(args);
  if (!is_kind(c.cur, CtxKind::Stride)) return _refuse("invalid_stop_request", c, CtxKind::Stride);
  if (const Value* result = args.find("result")) {
    // A step keeps its result as given: not lower-cased, not counted.
    if (!result->is_mapping())
      throw std::invalid_argument("result must be a mapping, not " + type_name(*result));
    c.cur->child_as<Result>("result")->set_args(result->as_mapping());
  }
  _close_current(c, true);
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
  const Caller c = _caller(args);
  if (!is_kind(c.cur, CtxKind::BaseTrial) && !is_kind(c.cur, CtxKind::TestScript))
    return _refuse("invalid_start_request", c, CtxKind::Stanza);
  const Value sectionid = args.at("sectionid");
  if (DocNodePtr existing = find_stanza(c.cur, sectionid)) {
    existing->set_args(args);
    return _refuse("duplicate_id", c, CtxKind::Stanza, sectionid);
  }
  DocNodePtr section = add_stanza(c.cur, args);
  if (!section) return _refuse("invalid_start_request", c, CtxKind::Stanza);
  _open_in_current(c, section, args);
  return Value();
}

Value Conductor::stop_stanza(const List& params) {
  Mapping args = request_mapping(params, "stop_stanza");
  ParamGuard::validate(identity_rows_with_result(), args);
  return _stop_with_result(args, CtxKind::Stanza);
}

// A common-section stop checks the tag of the current context and hands over
// to stop_stanza, which stops the section and passes a given result on.
Value Conductor::_stop_common(Mapping args, std::string_view tag, bool with_result_row) {
  ParamGuard::validate(with_result_row ? identity_rows_with_result() : identity_rows(), args);
  const Caller c = _caller(args);
  if (!c.cur || c.cur->get_tag() != tag) return _refuse("invalid_stop_request", c, CtxKind::Stanza);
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
  ParamGuard::validate(identity_rows_with_result(), args);
  return _stop_with_result(args, CtxKind::Clause);
}

}  // namespace relvo
