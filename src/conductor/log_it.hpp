// The logging wrapper of requests: runs a call and notes it in a logger at
// debug level (the request name and, when the request names one, the calling
// client), plus the failure when the call raises. Arguments and result pass
// through unchanged; request values are not written, so nothing a client
// sends ends up in the log by way of the wrapper beyond the caller's identity
// and the failure's message, each cut to a few hundred bytes and escaped.
// So every wrapped call adds at most about a kilobyte to the log, whatever
// it holds.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "core/log_it.hpp"
#include "core/logging.hpp"
#include "core/value.hpp"

namespace relvo {

// " by (clienthost, pid)" of a request that carries them in its first mapping
// (each in its text form, bounded by loggable), or "".
std::string caller_of(const List& params);

template <class F>
decltype(auto) log_it(Logger& log, std::string_view name, const List& params, F&& call) {
  const std::string caller = caller_of(params);
  return log_call(log, name, caller, std::forward<F>(call));
}

}  // namespace relvo
