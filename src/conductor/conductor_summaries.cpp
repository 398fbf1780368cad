// Queries that read results back: the summary counters of the caller's
// current context, and the test summaries and rerun records of the batch
// run's test scripts.
#include "conductor/conductor.hpp"
#include "conductor/request_help.hpp"
#include "reports/test_summaries.hpp"
#include "results/summary.hpp"
#include "testsuite/testsuite.hpp"
#include "toplevel/relvo_apex.hpp"

namespace relvo {

namespace {

// The summary of a context that has one (a test suite or a test script).
SummaryPtr summary_of(const DocNodePtr& ctx) {
  // A null context and a context with no summary field both give null, so callers treat a missing
  // context like a kind that has no summary.
  if (!ctx || !ctx->has_field("summary")) return nullptr;
  // If the field is present but child_as gives no Summary, the call throws instead of returning
  // null, so a bad field is never read as an absent one.
  if (SummaryPtr s = ctx->child_as<Summary>("summary")) return s;
  throw FieldError(ctx->text_form() + " holds no summary element");
}

}  // namespace

Value Conductor::get_summary(const Mapping& args) {
  // Without a summary, the answer is the mapping of a freshly built ResultCounter, so the caller
  // still gets every counter key instead of nil.
  if (SummaryPtr s = summary_of(_caller(args).cur)) return s->to_mapping();
  return ResultCounter().to_mapping();
}

Value Conductor::get_summary_detail(const Mapping& args) {
  SummaryPtr s = summary_of(_caller(args).cur);
  // Unlike get_summary, a missing summary gives an empty Value, so a caller can tell no summary
  // from a summary whose counters are all zero.
  if (!s) return Value();
  Mapping answer = s->to_mapping();
  // The weight is not part of to_mapping and is added on top of the counters.
  answer.set("weight", s->weight());
  return answer;
}

// Reads the whole test suite, not the caller's context, so the caller's identity plays no part.
Value Conductor::get_summary_test() { return summary_test(*_relvo->testsuite()); }

Value Conductor::get_rerun_info() { return rerun_info(*_relvo->testsuite()); }

void Conductor::add_summary_requests(RequestTable& table) {
  table.add(
      MappingRequest{"get_summary",
                     &Conductor::get_summary,
                     Wrap::LogIt,
                     "The result counters of the current context's summary (fresh counters without one).",
                     identity_rows(),
                     {},
                     'S'},
      {.context = "the test suite or a test script (any other context gets counters of 0)",
       .answers = "a mapping of the nine result counters (" + help::result_words() + ") and success_rate"});
  table.add(
      MappingRequest{"get_summary_detail",
                     &Conductor::get_summary_detail,
                     Wrap::None,
                     "The result counters and the weight of the current context's summary; none without one.",
                     identity_rows(),
                     {},
                     'S'},
      {.context = "the test suite or a test script (any other context gets nil)",
       .answers = "a mapping of the nine result counters, success_rate and weight; nil without a summary"});
  // The two walks of the batch run take one argument, which they do not read.
  struct Walk {
    const char* name;
    Value (Conductor::*run)();
    const char* summary;
    const char* answers;
  };
  // Both walks are registered from one two-row table, so they share one wrapper, one argument list
  // and one answer code.
  for (const Walk& w : {Walk{"get_summary_test", &Conductor::get_summary_test,
                             "The test summaries of the batch run's test scripts, by taskid.",
                             "a mapping from task id to the test script's summary of its tests"},
                        Walk{"get_rerun_info", &Conductor::get_rerun_info,
                             "What a rerun needs of each test script of the batch run, by taskid.",
                             "a mapping from task id to the test script's rerun record"}}) {
    // The member pointer is captured by value because w refers into an initializer list that ends
    // with the loop, while the lambda stays in the table; the params list is ignored.
    table.add(ValuesRequest{w.name,
                            [run = w.run](Conductor& c, const List&) { return (c.*run)(); },
                            Wrap::None,
                            w.summary,
                            {""},
                            "S:S"},
              {.context = "any; the caller need not be registered", .answers = w.answers});
  }
}

}  // namespace relvo
