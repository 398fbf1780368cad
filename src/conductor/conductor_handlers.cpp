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

const ArgsDef& identity_rows() {
  static const ArgsDef rows{{"pid", 1, Kind::Text}, {"clienthost", 1, Kind::Text}};
  return rows;
}

}  // namespace

namespace {

// The stop of a handler section of one tag.
Value stop_handler(Conductor& c, const Mapping& args, const ArgsDef& rows, const std::string& tag) {
  ParamGuard::validate(rows, args);
  c._stop_infrahandlersection(args.at("clienthost"), args.at("pid"), tag);
  return Value();
}

}  // namespace

Value Conductor::_stop_infrahandlersection(const Value& clienthost, const Value& pid,
                                           const std::string& tag) {
  DocNodePtr cur = _get_current_context(clienthost, pid);
  if (!is_kind(cur, CtxKind::InfraHandlerSection))
    return _handle_invalid_request(
        "invalid_stop_request",
        {.cur_ctx = cur, .received_ctx = CtxKind::InfraHandlerSection, .clienthost = clienthost, .pid = pid});
  if (!tag.empty() && cur->get_tag() != tag)
    return _handle_invalid_request(
        "invalid_stop_request", {.cur_ctx = cur, .received_ctx = cur, .clienthost = clienthost, .pid = pid});
  cur->stop();
  cur->stop_logfile();
  _pop_context(clienthost, pid);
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

// Closes the caller's current context when it is of `kind`; such contexts
// have no log slice of their own.
Value Conductor::_stop_leaf(const Mapping& args, CtxKind kind) {
  const Value host = args.at("clienthost");
  const Value pid = args.at("pid");
  DocNodePtr cur = _get_current_context(host, pid);
  if (!is_kind(cur, kind))
    return _handle_invalid_request("invalid_stop_request",
                                   {.cur_ctx = cur, .received_ctx = kind, .clienthost = host, .pid = pid});
  cur->stop();
  _pop_context(host, pid);
  return Value();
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
