/*
 * Builds the suffix that names a request's caller in the log, from the first parameter's mapping.
 */
#include "conductor/log_it.hpp"

namespace relvo {

std::string caller_of(const List& params) {
  if (params.empty() || !params.front().is_mapping()) return {};
  const Mapping& m = params.front().as_mapping();
  const Value* host = m.find("clienthost");
  const Value* pid = m.find("pid");
  // Either key alone still gives a suffix, with "?" in place of the missing one.
  if (!host && !pid) return {};
  return " by (" + (host ? loggable(repr(*host)) : std::string("?")) + ", " +
         (pid ? loggable(repr(*pid)) : std::string("?")) + ")";
}

}  // namespace relvo
