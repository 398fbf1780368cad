/*
 * Keeps a batch run's times, result, run info and ordered test scripts. add_testscript grows the
 * list, is_last_testscript_closed looks only at its newest entry, and stop_weight turns the list's
 * length into a suite weight after check_stop_args has vetted the named values.
 */
#include "testsuite/batchrun.hpp"

#include <cmath>
#include <stdexcept>

#include "core/pkgutils.hpp"
#include "runinfo/runinfo.hpp"
#include "testscript/result.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

BatchRun::BatchRun() {
  set_tag("batchrun");
  DateTime start = get_time();
  set_field("starttime", start);
  set_field("testscripts", List{});
  DateTime stop = get_time();
  set_field("stoptime", stop);
  // Both clock reads are back to back, so the first run time is near zero; DocNode::stop later
  // resets it from the truncated start and stop times.
  set_field("runtime", TimeSpan(stop - start));
  set_field("result", make_element<Result>());
  set_field("runinfo", make_element<RunInfo>());
}

const std::vector<std::string>* BatchRun::class_children() const {
  static const std::vector<std::string> names{"starttime", "runinfo", "testscripts",
                                              "result",    "stoptime", "runtime"};
  return &names;
}

void BatchRun::add_testscript(const DocNodePtr& ts, const Value& taskid) {
  if (!ts) throw std::invalid_argument("add_testscript() needs a test script");
  testscripts().push_back(ts);
  if (taskid.truthy()) {
    Mapping args;
    args.set("taskid", taskid);
    ts->set_args(args);
  }
}

bool BatchRun::is_last_testscript_closed() const {
  const List& scripts = testscripts();
  if (scripts.empty()) return true;
  const DocNodePtr& last = scripts.back().as_element();
  // A null element in the list is refused instead of being read as either stopped or open.
  if (!last) throw std::invalid_argument("test script list holds an empty element");
  return last->isstopped();
}

void BatchRun::check_stop_args(const Mapping& named) {
  static const ArgsDef table{{"num_tasks", 0, {Kind::Int, Kind::Real}}};
  ParamGuard::validate(table, named);
  // The table lets none pass; a none cannot be compared with 0 either, so it
  // is refused the same way before anything is changed.
  const Value* num_tasks = named.find("num_tasks");
  if (num_tasks && !num_tasks->is_number())
    throw TypeMismatchError(TypeRef::of({Kind::Int, Kind::Real}), TypeRef::of_value(*num_tasks),
                            "num_tasks");
}

std::optional<double> BatchRun::stop_weight(const Mapping& named) const {
  check_stop_args(named);
  const Value* num_tasks = named.find("num_tasks");
  if (!num_tasks) return std::nullopt;
  double tasks = num_tasks->as_real();
  // The negated test also catches NaN, which fails every comparison, so 0, negative counts and NaN
  // all give nothing.
  if (!(tasks > 0)) return std::nullopt;
  // A number of tasks too small to divide by gives no weight at all.
  double weight = static_cast<double>(testscripts().size()) / tasks;
  // For example, 3 scripts over 1e-320 tasks overflow to infinity and give nothing.
  if (!std::isfinite(weight)) return std::nullopt;
  return weight;
}

}  // namespace relvo
