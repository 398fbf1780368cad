// The logging wrapper of the package: runs a call and notes it in a logger at
// debug level (the operation's name, and a detail such as the caller when
// one is given), plus the failure when the call raises. Arguments and result
// pass through unchanged.
#pragma once

#include <exception>
#include <string_view>
#include <utility>

#include "core/logging.hpp"

namespace relvo {

template <class F>
decltype(auto) log_call(Logger& log, std::string_view name, std::string_view detail, F&& call) {
  log.debug("{} called{}", name, detail);
  try {
    return std::forward<F>(call)();
  } catch (const std::exception& e) {
    log.debug("{} failed: {}", name, loggable(e.what()));
    throw;
  } catch (...) {
    log.debug("{} failed", name);
    throw;
  }
}

template <class F>
decltype(auto) log_it(Logger& log, std::string_view name, F&& call) {
  return log_call(log, name, {}, std::forward<F>(call));
}

}  // namespace relvo
