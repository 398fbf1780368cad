// Results of contexts: stored in the context's result element and counted
// into the summaries of the enclosing test script and test suite.
#include <string>

#include "conductor/conductor.hpp"
#include "core/text_case.hpp"
#include "initinfo/initinfo.hpp"
#include "results/summary.hpp"
#include "testscript/testscript.hpp"
#include "testsuite/testsuite.hpp"
#include "toplevel/named_args.hpp"
#include "toplevel/relvo_apex.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

namespace {

bool is_counted_common_tag(const std::string& tag) {
  return tag == "commonSetup" || tag == "commonVerify" || tag == "commonCleanup";
}

// `n` parent links up from `e`; none once a link is missing.
DocNodePtr up(DocNodePtr e, int n) {
  while (e && n-- > 0) e = e->get_parent();
  return e;
}

// Where a result of a context counts: the test script and the test suite
// that the first matching row finds.
struct CountedIn {
  bool counted = false;  // a row matched
  DocNodePtr script;
  DocNodePtr suite;
};

CountedIn counted_in(const DocNodePtr& cur, bool count_common, bool unittest) {
  const std::string& tag = cur->get_tag();
  const std::string lowered = lower_text(tag);
  // A testcase, or a counted common section: in the test script holding it.
  if ((count_common && is_counted_common_tag(tag)) || is_kind(cur, CtxKind::Trial)) {
    DocNodePtr script = cur->get_parent();
    return {true, script, up(script, 2)};
  }
  // A subtest: in the test script holding its testcase.
  if (tag == "subtest") {
    DocNodePtr script = up(cur, 2);
    return {true, script, up(script, 2)};
  }
  if (lowered == "testscript") return {true, cur, up(cur, 2)};
  // In unit-test mode a section counts like a testcase: in the test script
  // holding the testcase it was opened in.
  if (unittest && lowered == "section") {
    DocNodePtr script = up(cur, 2);
    return {true, script, up(script, 2)};
  }
  return {};
}

}  // namespace

Value Conductor::set_result(const Mapping& given) {
  Mapping args = given;
  // Result words are kept in lower case. A result that is no mapping, or a
  // value that is no text, stays as it came; storing it decides.
  if (Value* result = args.find("result"); result && result->is_mapping()) {
    if (Value* value = result->as_mapping().find("value"); value && value->is_text())
      *value = lower_text(value->as_text());
  }
  const Caller c = _caller(args);
  if (c.cur && c.cur->has_field("result")) {
    DocNodePtr stored_in = c.cur->child_as<DocNode>("result");
    if (!stored_in) throw FieldError(c.cur->text_form() + " holds no element in 'result'");
    stored_in->set_args(named_args(args.get("result"), "result"));
  }
  if (!c.cur)
    throw NoCurrentContextError("set_result: client (" + str(c.host) + ", " + str(c.pid) +
                                ") has no current context to set a result in");

  const CountedIn where = counted_in(c.cur, _count_common_results(), _unittest);
  if (!where.counted) return Value();
  auto script = std::dynamic_pointer_cast<TestScript>(where.script);
  auto suite = std::dynamic_pointer_cast<TestSuite>(where.suite);
  if (!script || !suite) {
    // A section of a subtest, or one opened directly in a test script, in
    // unit-test mode: it lies in no test script of the suite. The result
    // stays stored.
    _log->warning("The result of {} is stored but not counted: no test script of the test suite holds it.",
                  loggable(c.cur->text_form(), kLoggedMessageBytes));
    return Value();
  }
  const Value& word = named_args(args.get("result"), "result").get("value");
  if (!word.is_text()) return Value();
  if (script->summary()->add(word.as_text())) suite->summary()->add(word.as_text());
  return Value();
}

bool Conductor::_count_common_results() const {
  auto params = _relvo->testsuite()->initinfo()->params();
  auto report = params ? params->report() : nullptr;
  return report && report->count_common_result_summary();
}

void Conductor::add_result_requests(RequestTable& table) {
  table.add(MappingRequest{"set_result", &Conductor::set_result, Wrap::LogIt,
                           "Sets the result of the current context and counts it into the summaries.",
                           identity_rows()},
            {.details = "The result of a testcase, subtest or test script is counted in the summaries of "
                        "its test script and the test suite; so are those of common setup, verify and "
                        "cleanup sections unless disable_count_common_result_summary was called, and those "
                        "of sections of a testcase in unit-test mode (set_sectiontype). A later result "
                        "replaces the stored one and is counted again.",
             .context = "a context that keeps a result: a testcase, subtest, section, common section, "
                        "common subsection, step, test script or batch run (in a handler section or an "
                        "lxhandler run nothing is stored)",
             .answers = "nil",
             .keys = {help::result(KeyHelp::Need::Mandatory)}});
}

}  // namespace relvo
