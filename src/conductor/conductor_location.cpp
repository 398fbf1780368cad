#include <filesystem>
#include <system_error>

#include "conductor/conductor.hpp"

namespace relvo {

const std::string& Conductor::_serverlocation() {
  static const std::string location = [] {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) return std::string("./");
    return self.parent_path().string() + "/";
  }();
  return location;
}

}  // namespace relvo
