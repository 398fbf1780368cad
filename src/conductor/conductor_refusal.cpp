// Client registration and the one road by which the server refuses a call:
// the message of each refusal kind, the strict and lenient outcomes, and the
// ranking of context kinds that the lenient recovery of a misplaced stop uses.
#include <string>
#include <string_view>

#include "conductor/conductor.hpp"
#include "exceptions/fault_catalog.hpp"
#include "toplevel/docnode.hpp"

namespace relvo {

namespace {

template <class T>
const T& need(const std::optional<T>& v, const char* what) {
  if (!v) throw MissingRefusalValue(std::string("refusal lacks the value ") + what);
  return *v;
}

const CtxRef& need(const CtxRef& v, const char* what) {
  if (v.is_absent()) throw MissingRefusalValue(std::string("refusal lacks the value ") + what);
  return v;
}

// Fills each "%s" of a template in turn.
std::string fill(std::string_view tmpl, std::initializer_list<std::string> values) {
  std::string out;
  auto it = values.begin();
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == 's' && it != values.end()) {
      out += *it++;
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

}  // namespace

Value Conductor::register_client(const List& params) {
  if (params.size() != 4)
    throw RequestArgumentError("register_client takes 4 values (clienthost, pid, parenthost, parentpid), " +
                               std::to_string(params.size()) + " given");
  _clients.add_client(params[0], params[1], params[2], params[3]);
  return Value();
}

std::string Conductor::_error_msg(std::string_view err_type, bool log_error, const Value& clienthost,
                                  const Value& pid, const RefusalDetails& d) {
  auto current = [&] { return CtxRef(_get_current_context(clienthost, pid)).text(); };
  auto tmpl = [&](const char* key) { return _error_msgs.at(key).as_text(); };
  std::string msg;
  if (err_type == "invalid_start_request" || err_type == "invalid_stop_request") {
    msg = fill(tmpl(err_type == "invalid_start_request" ? "invalid_start_request" : "invalid_stop_request"),
               {need(d.received_ctx, "received_ctx").text(), need(d.cur_ctx, "cur_ctx").text()});
  } else if (err_type == "duplicate_id") {
    msg = fill(tmpl("duplicate_id"),
               {need(d.received_ctx, "received_ctx").text(), str(need(d.id, "id")), current()});
  } else if (err_type == "no_initinfo" || err_type == "no_runinfo") {
    msg = fill(tmpl(err_type == "no_initinfo" ? "no_initinfo" : "no_runinfo"), {current()});
  } else if (err_type == "duplicate_infrahandler") {
    msg = fill(tmpl("duplicate_infrahandler"), {need(d.tag, "tag"), need(d.name, "name"), current()});
  } else if (err_type == "invalid_operation") {
    msg =
        fill(tmpl("invalid_operation"), {need(d.operation, "operation"), need(d.cur_ctx, "cur_ctx").text()});
  } else {
    msg = "Unknown error.";
  }
  if (log_error) _log->log(LogLevel::Warning, msg);
  return msg;
}

Value Conductor::_handle_invalid_request(std::string_view request_type, const RefusalDetails& d) {
  // The caller's process id: `pid` replaces `client_pid` when both are given.
  std::optional<Value> pid = d.client_pid;
  if (d.pid) pid = d.pid;
  const Value host = d.clienthost.value_or(Value());
  const Value id_of_caller = pid.value_or(Value());

  std::string message;
  const bool start_or_stop =
      request_type == "invalid_start_request" || request_type == "invalid_stop_request";
  if (start_or_stop || request_type == "invalid_operation" || request_type == "no_initinfo" ||
      request_type == "no_runinfo" || request_type == "duplicate_infrahandler") {
    message = _error_msg(request_type, true, host, id_of_caller, d);
  } else if (request_type == "duplicate_id") {
    // The message names the received kind by its bare type name.
    const CtxRef& received = need(d.received_ctx, "received_ctx");
    RefusalDetails named = d;
    if (auto k = received.kind())
      named.received_ctx = CtxRef(std::string(kind_bare_name(*k)));
    else if (auto e = received.element())
      named.received_ctx = CtxRef(bare_type_name(*e));
    message = _error_msg(request_type, true, host, id_of_caller, named);
  } else {
    return Value();  // no such kind: ignored in both modes
  }

  if (_strictness == Mode::Strict) {
    if (start_or_stop) _stop_client(need(d.clienthost, "clienthost"), need(pid, "pid"));
    throw InvalidOperationError(host, id_of_caller, Value(message));
  }
  if (request_type == "invalid_stop_request")
    _handle_unexpected_stop(host, id_of_caller, need(d.received_ctx, "received_ctx"));
  return Value();
}

std::optional<std::size_t> Conductor::_rank(const CtxRef& c) const {
  std::optional<CtxKind> k = c.kind();
  if (auto e = c.element()) k = exact_kind(*e);
  if (!k) return std::nullopt;
  // Only the exact types of the ranking have a rank; index 0 stands for nothing.
  for (std::size_t i = 1; i < _hierarchy.size(); ++i)
    if (_hierarchy[i] == kind_bare_name(*k)) return i;
  return std::nullopt;
}

bool Conductor::_is_ancestor(const CtxRef& elt1, const CtxRef& elt2) const {
  if (elt1.is_none()) return true;
  if (elt2.is_none()) return false;
  auto r1 = _rank(elt1), r2 = _rank(elt2);
  return r1 && r2 && *r1 < *r2;
}

bool Conductor::_is_descendant(const CtxRef& elt1, const CtxRef& elt2) const {
  if (elt1.is_none()) return false;
  if (elt2.is_none()) return true;
  auto r1 = _rank(elt1), r2 = _rank(elt2);
  return r1 && r2 && *r1 > *r2;
}

bool Conductor::_is_leaf_ctx(const CtxRef& cur_ctx) {
  auto e = cur_ctx.element();
  return e && (is_kind(*e, CtxKind::LXHandler) || is_kind(*e, CtxKind::InfraHandlerSection) ||
               is_kind(*e, CtxKind::Clean));
}

void Conductor::_handle_unexpected_stop(const Value& clienthost, const Value& pid, const CtxRef& received_ctx,
                                        std::optional<DocNodePtr> cur_ctx) {
  DocNodePtr cur = cur_ctx ? *cur_ctx : _get_current_context(clienthost, pid);
  if (_is_ancestor(received_ctx, cur)) {
    while (_is_ancestor(received_ctx, cur) || _is_leaf_ctx(cur)) {
      _stop_ctx(cur, clienthost, pid);
      DocNodePtr next = _get_current_context(clienthost, pid);
      if (next == cur) {
        // The stop left the same context current (it belongs to an ancestor
        // client): closing it again would change nothing.
        _log->log(LogLevel::Debug,
                  "Context " + CtxRef(cur).text() + " is still current after its stop; ending the recovery.");
        return;
      }
      cur = next;
    }
    if (cur) _stop_ctx(cur, clienthost, pid);
  } else if (_is_descendant(received_ctx, cur)) {
    _error_msg("invalid_stop_request", true, clienthost, pid,
               RefusalDetails{.cur_ctx = CtxRef(cur), .received_ctx = received_ctx});
  } else {
    _log->log(LogLevel::Warning, "Could not determine the relationship between " + received_ctx.text() +
                                     " and " + CtxRef(cur).text());
  }
}

}  // namespace relvo
