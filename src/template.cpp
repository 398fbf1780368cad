/*
 * Sets the template element's tag; its sample method does nothing.
 */
#include "template.hpp"

namespace relvo {

SampleClass::SampleClass() { set_tag("sometag"); }

void SampleClass::some_method() {}

}  // namespace relvo
