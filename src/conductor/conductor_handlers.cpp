// The stops of handler sections, lxhandler contexts and clean.
#include <string>

#include "conductor/conductor.hpp"
#include "toplevel/docnode.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

namespace {

const ArgsDef& pid_row() {
  static const ArgsDef rows{{"pid", 1, Kind::Text}};
  return rows;
}

// The stop of a handler section of one tag.
Value stop_handler(Conductor& c, const Mapping& args, const ArgsDef& rows, const std::string& tag) {
  ParamGuard::validate(rows, args);
  c._stop_infrahandlersection(args.at("clienthost"), args.at("pid"), tag);
  return Value();
}

}  // namespace

Value Conductor::_stop_infrahandlersection(const Value& clienthost, const Value& pid,
                                           const std::string& tag) {
  const Caller c = _caller(clienthost, pid);
  if (!is_kind(c.cur, CtxKind::InfraHandlerSection))
    return _refuse("invalid_stop_request", c, CtxKind::InfraHandlerSection);
  // A handler section of another tag names itself as the received context.
  if (!tag.empty() && c.cur->get_tag() != tag) return _refuse("invalid_stop_request", c, c.cur);
  _close_current(c, true);
  return Value();
}

Value Conductor::stop_setuphandler(const List& params) {
  return stop_handler(*this, request_mapping(params, "stop_setuphandler"), pid_row(), "setupHandler");
}
Value Conductor::stop_prerunhandler(const List& params) {
  return stop_handler(*this, request_mapping(params, "stop_prerunhandler"), identity_rows(), "prerunHandler");
}
Value Conductor::stop_postrunhandler(const List& params) {
  return stop_handler(*this, request_mapping(params, "stop_postrunhandler"), identity_rows(),
                      "postrunHandler");
}
Value Conductor::stop_reporthandler(const List& params) {
  return stop_handler(*this, request_mapping(params, "stop_reporthandler"), identity_rows(), "reportHandler");
}
Value Conductor::stop_pretesthandler(const List& params) {
  return stop_handler(*this, request_mapping(params, "stop_pretesthandler"), identity_rows(),
                      "pretestHandler");
}
Value Conductor::stop_posttesthandler(const List& params) {
  Mapping args = request_mapping(params, "stop_posttesthandler");
  ParamGuard::validate(identity_rows(), args);
  _get_current_context(args.at("clienthost"), args.at("pid"));  // an unknown caller fails here
  return stop_handler(*this, args, identity_rows(), "posttestHandler");
}
Value Conductor::stop_pretestcasehandler(const List& params) {
  Mapping args = request_mapping(params, "stop_pretestcasehandler");
  return stop_handler(*this, args, identity_rows(), "pretestcaseHandler");
}
Value Conductor::stop_posttestcasehandler(const List& params) {
  Mapping args = request_mapping(params, "stop_posttestcasehandler");
  return stop_handler(*this, args, pid_row(), "posttestcaseHandler");
}
Value Conductor::stop_trialhandler(const List& params) {
  return stop_handler(*this, request_mapping(params, "stop_trialhandler"), pid_row(), "trialHandler");
}

Value Conductor::stop_lxhandler(const List& params) {
  Mapping args = request_mapping(params, "stop_lxhandler");
  ParamGuard::validate(identity_rows(), args);
  return _stop_leaf(args, CtxKind::LXHandler);
}

Value Conductor::stop_clean(const List& params) {
  Mapping args = request_mapping(params, "stop_clean");
  ParamGuard::validate(
      {{"pid", 1, Kind::Text}, {"clienthost", 1, Kind::Text}, {"logfilepath", 0, Kind::Text}}, args);
  return _stop_leaf(args, CtxKind::Clean);
}

void Conductor::add_handler_requests(RequestTable& table) {
  table.add("stop_setuphandler", &Conductor::stop_setuphandler, Wrap::LogIt, "Closes a setup handler.",
            "n:S");
  table.add("stop_prerunhandler", &Conductor::stop_prerunhandler, Wrap::LogIt, "Closes a pre-run handler.",
            "n:S");
  table.add("stop_postrunhandler", &Conductor::stop_postrunhandler, Wrap::LogIt, "Closes a post-run handler.",
            "n:S");
  table.add("stop_reporthandler", &Conductor::stop_reporthandler, Wrap::LogIt, "Closes a report handler.",
            "n:S");
  table.add("stop_pretesthandler", &Conductor::stop_pretesthandler, Wrap::LogIt, "Closes a pre-test handler.",
            "n:S");
  table.add("stop_posttesthandler", &Conductor::stop_posttesthandler, Wrap::LogIt,
            "Closes a post-test handler.", "n:S");
  table.add("stop_pretestcasehandler", &Conductor::stop_pretestcasehandler, Wrap::LogIt,
            "Closes a pre-testcase handler.", "n:S");
  table.add("stop_posttestcasehandler", &Conductor::stop_posttestcasehandler, Wrap::LogIt,
            "Closes a post-testcase handler.", "n:S");
  table.add("stop_trialhandler", &Conductor::stop_trialhandler, Wrap::LogIt,
            "Closes a testcase-result handler.", "n:S");
  table.add("stop_lxhandler", &Conductor::stop_lxhandler, Wrap::LogIt, "Closes an lxhandler.", "n:S");
  table.add("stop_clean", &Conductor::stop_clean, Wrap::None, "Closes clean.", "n:S");
}

}  // namespace relvo
