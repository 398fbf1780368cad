// Client registration and the one road by which the server refuses a call:
// the message of each refusal kind, the strict and lenient outcomes, and the
// ranking of context kinds that the lenient recovery of a misplaced stop uses.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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
std::string fill(std::string_view tmpl, const std::vector<std::string>& values) {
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

// ---- the seven refusals ------------------------------------------------------

const std::vector<Refusal>& refusals() {
  using S = RefusalSlot;
  static const std::vector<Refusal> table{
      {RefusalKind::InvalidStopRequest,
       "invalid_stop_request",
       "INVALID_STOP_REQUEST. Received stop request for %s in a %s context.",
       {S::ReceivedCtx, S::CurCtx},
       true,
       true},
      {RefusalKind::InvalidStartRequest,
       "invalid_start_request",
       "INVALID_START_REQUEST. Cannot start %s context inside %s.",
       {S::ReceivedCtx, S::CurCtx},
       true,
       false},
      {RefusalKind::DuplicateId,
       "duplicate_id",
       "DUPLICATE_ID. A %s with ID %s already exists in %s. Attributes of the existing one will be updated.",
       {S::ReceivedCtx, S::Id, S::LookedUpCtx}},
      {RefusalKind::NoInitInfo,
       "no_initinfo",
       "NO_INITINFO. The current context %s does not have initinfo section.",
       {S::LookedUpCtx}},
      {RefusalKind::NoRunInfo,
       "no_runinfo",
       "NO_RUNINFO. The current context %s does not have runinfo section.",
       {S::LookedUpCtx}},
      {RefusalKind::DuplicateInfraHandler,
       "duplicate_infrahandler",
       "DUPLICATE_INFRAHANDLER. A(n) %s InfraHandlerSection named '%s' already exists in %s. ",
       {S::Tag, S::Name, S::LookedUpCtx}},
      {RefusalKind::InvalidOperation,
       "invalid_operation",
       "INVALID_OPERATION. Cannot '%s' in %s.",
       {S::Operation, S::CurCtx}},
  };
  return table;
}

const Refusal& refusal(RefusalKind kind) {
  for (const Refusal& r : refusals())
    if (r.kind == kind) return r;
  throw std::logic_error("a refusal kind without a template");
}

std::optional<RefusalKind> refusal_kind(std::string_view key) {
  for (const Refusal& r : refusals())
    if (r.key == key) return r.kind;
  return std::nullopt;
}

// ---- registration and refusal handling ----------------------------------------

namespace {

// Refuses a client identity value whose text is longer than `most` bytes,
// naming it in the fault.
void check_identity_size(const char* name, const Value& v, std::size_t most) {
  const std::size_t bytes = v.is_text() ? v.as_text().size() : str(v).size();
  if (bytes <= most) return;
  throw RequestArgumentError("register_client: " + std::string(name) + " longer than " + std::to_string(most) +
                             " bytes (" + std::to_string(bytes) + "): " + loggable(repr(v)));
}

}  // namespace

Value Conductor::register_client(const Value& clienthost, const Value& pid, const Value& parenthost,
                                 const Value& parentpid) {
  check_identity_size("clienthost", clienthost, kMaxClientHostBytes);
  check_identity_size("pid", pid, kMaxClientPidBytes);
  check_identity_size("parenthost", parenthost, kMaxClientHostBytes);
  check_identity_size("parentpid", parentpid, kMaxClientPidBytes);
  _clients.add_client(clienthost, pid, parenthost, parentpid);
  return Value();
}

std::string Conductor::_error_msg(std::optional<RefusalKind> err_type, bool log_error,
                                  const Value& clienthost, const Value& pid, const RefusalDetails& d) {
  std::string msg = "Unknown error.";
  if (err_type) {
    const Refusal& r = refusal(*err_type);
    std::vector<std::string> values;
    for (RefusalSlot slot : r.slots) {
      switch (slot) {
        case RefusalSlot::ReceivedCtx:
          values.push_back(need(d.received_ctx, "received_ctx").text());
          break;
        case RefusalSlot::CurCtx:
          values.push_back(need(d.cur_ctx, "cur_ctx").text());
          break;
        case RefusalSlot::LookedUpCtx:
          values.push_back(CtxRef(_get_current_context(clienthost, pid)).text());
          break;
        case RefusalSlot::Id:
          values.push_back(str(need(d.id, "id")));
          break;
        case RefusalSlot::Tag:
          values.push_back(need(d.tag, "tag"));
          break;
        case RefusalSlot::Name:
          values.push_back(need(d.name, "name"));
          break;
        case RefusalSlot::Operation:
          values.push_back(need(d.operation, "operation"));
          break;
      }
    }
    msg = fill(r.text, values);
  }
  if (log_error) _log->log(LogLevel::Warning, loggable(msg, kLoggedMessageBytes));
  return msg;
}

Value Conductor::_handle_invalid_request(std::optional<RefusalKind> request_type, const RefusalDetails& d) {
  if (!request_type) return Value();  // no such kind: ignored in both modes
  const Refusal& r = refusal(*request_type);
  // The caller's process id: `pid` replaces `client_pid` when both are given.
  std::optional<Value> pid = d.client_pid;
  if (d.pid) pid = d.pid;
  const Value host = d.clienthost.value_or(Value());
  const Value id_of_caller = pid.value_or(Value());

  RefusalDetails named = d;
  if (r.kind == RefusalKind::DuplicateId) {
    // The message names the received kind by its bare type name.
    const CtxRef& received = need(d.received_ctx, "received_ctx");
    if (auto k = received.kind())
      named.received_ctx = CtxRef(std::string(kind_bare_name(*k)));
    else if (auto e = received.element())
      named.received_ctx = CtxRef(bare_type_name(*e));
  }
  const std::string message = _error_msg(r.kind, true, host, id_of_caller, named);

  if (_strictness == Mode::Strict) {
    if (r.strict_stops_client) stop_client(need(d.clienthost, "clienthost"), need(pid, "pid"));
    throw InvalidOperationError(host, id_of_caller, Value(message));
  }
  if (r.lenient_recovers_stop)
    _handle_unexpected_stop(host, id_of_caller, need(d.received_ctx, "received_ctx"));
  return Value();
}

// ---- ranking --------------------------------------------------------------------

std::optional<std::size_t> Conductor::_rank(const CtxRef& c) const {
  std::optional<CtxKind> k = c.kind();
  // Only the exact types of the ranked kinds have a rank.
  if (auto e = c.element()) k = exact_kind(*e);
  if (!k) return std::nullopt;
  if (std::optional<int> rank = kind_rank(*k)) return static_cast<std::size_t>(*rank);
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
  return e && is_leaf_element(*e);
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
                  loggable("Context " + CtxRef(cur).text() + " is still current after its stop; ending the recovery.",
                           kLoggedMessageBytes));
        return;
      }
      cur = next;
    }
    if (cur) _stop_ctx(cur, clienthost, pid);
  } else if (_is_descendant(received_ctx, cur)) {
    _error_msg(RefusalKind::InvalidStopRequest, true, clienthost, pid,
               RefusalDetails{.cur_ctx = CtxRef(cur), .received_ctx = received_ctx});
  } else {
    _log->log(LogLevel::Warning, loggable("Could not determine the relationship between " + received_ctx.text() +
                                              " and " + CtxRef(cur).text(),
                                          kLoggedMessageBytes));
  }
}

}  // namespace relvo
