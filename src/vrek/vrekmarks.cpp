/*
 * Builds a VrekAttribute from its arguments through named_value::build, passing it the name
 * "attribute".
 */
#include "vrek/vrekmarks.hpp"

namespace relvo {

VrekAttribute::VrekAttribute(const Mapping& args) { named_value::build(*this, "attribute", args); }

}  // namespace relvo
