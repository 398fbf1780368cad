#include "testsuite/stopmark.hpp"

#include "utils/paramguard.hpp"

namespace relvo {

StopMark::StopMark() {
  set_tag("abort");
  set_field("time", "");
  set_field("type", "");
}

void StopMark::set_args(const Mapping& args) {
  static const ArgsDef table{{"time", 0, Kind::Text}, {"type", 0, Kind::Text}};
  ParamGuard::validate(table, args);
  if (const Value* v = args.find("type")) set_field("type", *v);
  if (const Value* v = args.find("time")) set_field("time", *v);
}

}  // namespace relvo
