#include "tsinitinfo/params/ceiling.hpp"

#include "utils/paramguard.hpp"

namespace relvo {

Ceiling::Ceiling(const Mapping& args) {
  set_tag("max");
  const Value* errors = args.find("errors");
  set_field("errors", errors ? *errors : Value(10));
  const Value* jobs = args.find("jobs");
  set_field("jobs", jobs ? *jobs : Value(-1));
}

void Ceiling::set_args(const Mapping& args) {
  static const ArgsDef table{{"errors", 0, Kind::Int}, {"jobs", 0, Kind::Int}};
  ParamGuard::validate(table, args);
  if (const Value* v = args.find("errors")) set_field("errors", *v);
  if (const Value* v = args.find("jobs")) set_field("jobs", *v);
}

}  // namespace relvo
