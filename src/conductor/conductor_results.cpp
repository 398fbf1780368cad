// Results of contexts: stored in the context's result element and counted
// into the summaries of the enclosing test script and test suite.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "conductor/conductor.hpp"
#include "initinfo/initinfo.hpp"
#include "results/summary.hpp"
#include "testscript/result.hpp"
#include "testsuite/testsuite.hpp"
#include "toplevel/named_args.hpp"
#include "toplevel/relvo_apex.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool is_counted_common_tag(const std::string& tag) {
  return tag == "commonSetup" || tag == "commonVerify" || tag == "commonCleanup";
}

}  // namespace

Value Conductor::set_result(const Mapping& given) {
  Mapping args = given;
  // Result words are kept in lower case.
  if (Value* result = args.find("result"); result && result->is_mapping()) {
    if (Value* value = result->as_mapping().find("value"); value && value->is_text())
      *value = lower(value->as_text());
  }
  DocNodePtr cur = _get_current_context(request_host(args), request_pid(args));
  auto result_elt = cur ? cur->child_as<Result>("result") : nullptr;
  if (!result_elt) return Value();
  const Value result = args.get("result");
  result_elt->set_args(named_args(result, "result"));

  // Which test script the result counts in, if any.
  DocNodePtr script;
  if (is_kind(cur, CtxKind::Trial)) {
    script = cur->get_parent();
  } else if (cur->get_tag() == "subtest") {
    if (auto testcase = cur->get_parent()) script = testcase->get_parent();
  } else if (is_kind(cur, CtxKind::Stanza) && is_counted_common_tag(cur->get_tag()) &&
             _count_common_results()) {
    script = cur->get_parent();
  }
  if (!script) return Value();
  DocNodePtr batchrun = script->get_parent();
  DocNodePtr suite = batchrun ? batchrun->get_parent() : nullptr;
  if (!suite) return Value();
  const Value& word = result.as_mapping().at("value");
  if (!word.is_text() || !is_result_word(word.as_text())) return Value();
  _count_result(*script, word.as_text());
  _count_result(*suite, word.as_text());
  return Value();
}

bool Conductor::_count_common_results() const {
  auto params = _relvo->testsuite()->initinfo()->params();
  auto report = params ? params->report() : nullptr;
  return report && report->count_common_result_summary();
}

void Conductor::_count_result(DocNode& container, const std::string& word) {
  if (auto summary = container.child_as<Summary>("summary")) summary->add(word);
}

void Conductor::add_result_requests(RequestTable& table) {
  table.add(MappingRequest{"set_result", &Conductor::set_result, Wrap::LogIt,
                           "Sets the result of the current context and counts it into the summaries.",
                           identity_rows()});
}

}  // namespace relvo
