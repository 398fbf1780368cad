// The logging wrapper of requests: the package's log_it, noting the calling
// client when the request names one. Request values are not written, so
// nothing a client sends ends up in the log by way of the wrapper.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/log_it.hpp"
#include "core/logging.hpp"
#include "core/value.hpp"

namespace relvo {

// "(clienthost, pid)" of a request that carries them in its first mapping, or "".
std::string caller_of(const List& params);

template <class F>
decltype(auto) log_it(Logger& log, std::string_view name, const List& params, F&& call) {
  const std::string caller = caller_of(params);
  return log_call(log, name, caller, std::forward<F>(call));
}

}  // namespace relvo
