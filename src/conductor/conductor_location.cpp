/*
 * Returns the program's directory with a trailing slash, or "./" when that directory is empty,
 * computed once.
 */
#include "conductor/conductor.hpp"
#include "core/pkgutils.hpp"

namespace relvo {

const std::string& Conductor::_serverlocation() {
  static const std::string location = [] {
    const std::string dir = program_dir();
    return dir.empty() ? std::string("./") : dir + "/";
  }();
  return location;
}

}  // namespace relvo
