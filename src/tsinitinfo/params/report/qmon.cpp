/*
 * Holds the two report switches under the tag qmon, each none until given.
 */
#include "tsinitinfo/params/report/qmon.hpp"

#include "exceptions/fault_catalog.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

QMON::QMON(const Mapping& args) {
  set_tag("qmon");
  set_field("alignment", Value());
  set_field("traceback", Value());
  for (const char* name : {"alignment", "traceback"}) {
    if (const Value* v = args.find(name)) {
      // A given value is stored only when is_bool holds; any other value raises
      // InvalidOptionError.
      if (!v->is_bool()) throw InvalidOptionError();
      set_field(name, *v);
    }
  }
}

ArgsDef QMON::args_def() const { return {{"alignment", 0, Kind::Bool}, {"traceback", 0, Kind::Bool}}; }

}  // namespace relvo
