// Small types of the context requests: the kinds of refusal with their
// message templates, what a request hands the refusal handler, and the
// caller's identity in a request mapping.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "conductor/context_kind.hpp"
#include "core/value.hpp"
#include "exceptions/aux_faults.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

// The ways in which the server refuses a request.
enum class RefusalKind {
  InvalidStopRequest,
  InvalidStartRequest,
  DuplicateId,
  NoInitInfo,
  NoRunInfo,
  DuplicateInfraHandler,
  InvalidOperation,
};

// What fills the "%s" slots of a refusal template, in order.
enum class RefusalSlot {
  ReceivedCtx,  // the kind the request would start or stop
  CurCtx,       // the current context that the request found
  LookedUpCtx,  // the caller's current context, looked up anew
  Id,
  Tag,
  Name,
  Operation,
};

// One refusal kind: its key in the server's message table, its template, the
// values that fill it, and what the strict and lenient modes do beyond the
// warning and (strict) the fault.
struct Refusal {
  RefusalKind kind;
  std::string_view key;
  std::string_view text;
  std::vector<RefusalSlot> slots;
  bool strict_stops_client = false;    // a misplaced start or stop closes the caller down first
  bool lenient_recovers_stop = false;  // the lenient recovery of a misplaced stop runs
};

// The seven refusals, in the order of the server's message table.
const std::vector<Refusal>& refusals();
const Refusal& refusal(RefusalKind kind);
// The kind of a key ("invalid_start_request"); none for any other text.
std::optional<RefusalKind> refusal_kind(std::string_view key);

// The named values of a refusal; each is read only when given. `pid` wins
// over `client_pid` when both are given.
struct RefusalDetails {
  CtxRef cur_ctx = CtxRef::absent();
  CtxRef received_ctx = CtxRef::absent();
  std::optional<Value> clienthost = std::nullopt;
  std::optional<Value> pid = std::nullopt;
  std::optional<Value> client_pid = std::nullopt;
  std::optional<Value> id = std::nullopt;
  std::optional<std::string> tag = std::nullopt;
  std::optional<std::string> name = std::nullopt;
  std::optional<std::string> operation = std::nullopt;
};

// Thrown when a refusal lacks a named value that its kind needs; callers
// always pass them, so this marks a defect of the caller.
class MissingRefusalValue : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A request that acts on the caller's current context where the caller has
// none, and no refusal applies. No server fault: the client gets the
// endpoint's generic fault.
class NoCurrentContextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request that reads one kind of context sent while the caller's current
// context is another, where no refusal applies. No server fault: the client
// gets the endpoint's generic fault, whose text says which context the
// request needs and which one the caller is in.
class WrongContextError : public std::runtime_error {
 public:
  WrongContextError(std::string_view request, std::string_view needed, const std::string& current)
      : std::runtime_error(std::string(request) + " needs " + std::string(needed) +
                           " as the caller's current context; the current context is " + current) {}
};

// A climb up the parent links that has to step on from no element.
class StopIteration : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value that a request reads from its mapping; MissingArgError naming the
// key when the mapping lacks it.
inline const Value& request_value(const Mapping& args, const char* key) {
  if (const Value* v = args.find(key)) return *v;
  throw MissingArgError(key);
}
// The caller's identity in a request mapping.
inline const Value& request_host(const Mapping& args) { return request_value(args, "clienthost"); }
inline const Value& request_pid(const Mapping& args) { return request_value(args, "pid"); }

// The rows of the caller's identity, which every stop request validates;
// the second adds the optional result of the section stops.
inline const ArgsDef& identity_rows() {
  static const ArgsDef rows{{"pid", 1, Kind::Text}, {"clienthost", 1, Kind::Text}};
  return rows;
}
inline const ArgsDef& identity_rows_with_result() {
  static const ArgsDef rows{
      {"pid", 1, Kind::Text}, {"clienthost", 1, Kind::Text}, {"result", 0, Kind::Mapping}};
  return rows;
}

// The log file path of a request: its text, or "" when given as none.
inline std::string request_logfile(const Mapping& args) {
  const Value& v = request_value(args, "logfilepath");
  return v.is_text() ? v.as_text() : std::string();
}

}  // namespace relvo
