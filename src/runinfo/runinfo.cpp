#include "runinfo/runinfo.hpp"

namespace relvo {

RunInfo::RunInfo() { set_tag("runinfo"); }

}  // namespace relvo
