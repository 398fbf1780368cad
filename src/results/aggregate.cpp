/*
 * Creates the aggregate element, tagged "aggregate", with an empty value field.
 */
#include "results/aggregate.hpp"

namespace relvo {

Aggregate::Aggregate() {
  set_tag("aggregate");
  set_field("value", "");
}

}  // namespace relvo
