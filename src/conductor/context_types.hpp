// Small types of the context requests: what a request hands the refusal
// handler, and a row of the stop table of the open-context clean-up.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "conductor/context_kind.hpp"
#include "core/value.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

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

// The caller's identity in a request mapping; std::out_of_range when absent.
inline const Value& request_host(const Mapping& args) { return args.at("clienthost"); }
inline const Value& request_pid(const Mapping& args) { return args.at("pid"); }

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
  const Value& v = args.at("logfilepath");
  return v.is_text() ? v.as_text() : std::string();
}

// The stop request that closes contexts of one tag.
struct StopRow {
  std::string_view tag;
  const char* request;
};

}  // namespace relvo
