#include "conductor/transport/reading_deadlines.hpp"

#include <algorithm>

namespace relvo {

std::chrono::milliseconds ReadingAllowance::for_bytes(std::uint64_t bytes) const {
  std::chrono::milliseconds allowed = first;
  if (bytes_per_second > 0) {
    // Whole seconds only, as the bytes come; capped long before it could overflow.
    const std::uint64_t seconds = std::min<std::uint64_t>(bytes / bytes_per_second, std::uint64_t{1} << 32);
    allowed += std::chrono::seconds(seconds);
  }
  return most ? std::min(allowed, *most) : allowed;
}

}  // namespace relvo
