/*
 * Builds the abort record from a given condition and abortfile, stamping a start time when it is
 * made. set_args later overwrites only the fields it names.
 */
#include "runinfo/abort.hpp"

#include "core/pkgutils.hpp"

namespace relvo {

Abort::Abort(const Mapping& args) {
  set_tag("abort");
  set_field("starttime", get_time());
  // A missing key stores "" rather than leaving the field unset, so both fields exist after
  // construction.
  const Value* condition = args.find("condition");
  set_field("condition", condition ? *condition : Value(""));
  const Value* abortfile = args.find("abortfile");
  set_field("abortfile", abortfile ? *abortfile : Value(""));
}

void Abort::set_args(const Mapping& args) {
  if (const Value* v = args.find("condition")) set_field("condition", *v);
  if (const Value* v = args.find("abortfile")) set_field("abortfile", *v);
  if (!isstarted()) start();
}

}  // namespace relvo
