/*
 * Holds the errors and jobs limits of a suite under the tag max.
 */
#include "tsinitinfo/params/ceiling.hpp"

#include "utils/paramguard.hpp"

namespace relvo {

Ceiling::Ceiling(const Mapping& args) {
  set_tag("max");
  const Value* errors = args.find("errors");
  // An absent key takes its default; a key present as none stays none.
  set_field("errors", errors ? *errors : Value(10));
  const Value* jobs = args.find("jobs");
  set_field("jobs", jobs ? *jobs : Value(-1));
}

ArgsDef Ceiling::args_def() const { return {{"errors", 0, Kind::Int}, {"jobs", 0, Kind::Int}}; }

}  // namespace relvo
