// Closing the contexts that clients left open: stop_client for one client and
// its descendants, stop_open_contexts for every descendant of the root client.
// Both close each context through the ordinary stop request of its kind.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "conductor/conductor.hpp"
#include "toplevel/docnode.hpp"

namespace relvo {

namespace {

// The stop request of each context tag. The sections tagged "setup" and
// "cleanup" are closed like any other section.
std::vector<StopRow> build_stop_calls() {
  return {
      {"testsuite", "stop_testsuite"},
      {"batchrun", "stop_batchrun"},
      {"testscript", "stop_testscript"},
      {"commonSetup", "stop_commonsetup"},
      {"commonCleanup", "stop_commoncleanup"},
      {"commonVerify", "stop_commonverify"},
      {"commonModify", "stop_commonmodify"},
      {"subSection", "stop_clause"},
      {"testcase", "stop_testcase"},
      {"subtest", "stop_subtest"},
      {"section", "stop_stanza"},
      {"setup", "stop_stanza"},
      {"cleanup", "stop_stanza"},
      {"step", "stop_stride"},
      {"setupHandler", "stop_setuphandler"},
      {"prerunHandler", "stop_prerunhandler"},
      {"postrunHandler", "stop_postrunhandler"},
      {"reportHandler", "stop_reporthandler"},
      {"pretestHandler", "stop_pretesthandler"},
      {"posttestHandler", "stop_posttesthandler"},
      {"pretestcaseHandler", "stop_pretestcasehandler"},
      {"posttestcaseHandler", "stop_posttestcasehandler"},
      {"trialHandler", "stop_trialhandler"},
      {"lxhandler", "stop_lxhandler"},
      {"clean", "stop_clean"},
  };
}

bool is_common_tag(std::string_view tag) {
  return tag == "commonSetup" || tag == "commonCleanup" || tag == "commonVerify" || tag == "commonModify";
}

Mapping errored_result() { return Mapping{{"mode", "auto"}, {"value", "errored"}}; }

}  // namespace

void Conductor::_stop_ctx(const DocNodePtr& ctx, const Value& clienthost, const Value& pid) {
  if (!ctx) return;
  // The first kind that the context is wins.
  static const std::pair<CtxKind, const char*> dispatch[] = {
      {CtxKind::TestSuite, "stop_testsuite"},   {CtxKind::BatchRun, "stop_batchrun"},
      {CtxKind::TestScript, "stop_testscript"}, {CtxKind::Trial, "stop_testcase"},
      {CtxKind::Probe, "stop_subtest"},         {CtxKind::Stanza, "stop_stanza"},
      {CtxKind::Clause, "stop_clause"},         {CtxKind::Stride, "stop_stride"},
      {CtxKind::LXHandler, "stop_lxhandler"},   {CtxKind::InfraHandlerSection, nullptr},
      {CtxKind::Clean, "stop_clean"},
  };
  for (const auto& [kind, request] : dispatch) {
    if (!is_kind(*ctx, kind)) continue;
    if (request)
      call(request, List{Value(Mapping{{"clienthost", clienthost}, {"pid", pid}})});
    else
      _stop_infrahandlersection(clienthost, pid, "");
    return;
  }
}

Value Conductor::stop_client(const List& params) {
  if (params.size() != 2)
    throw RequestArgumentError("stop_client takes 2 values (clienthost, pid), " +
                               std::to_string(params.size()) + " given");
  _stop_client(params[0], params[1]);
  return Value();
}

void Conductor::_stop_client(const Value& clienthost, const Value& pid) {
  // The walk hands out each client's contexts from the top, descendants
  // first; each stop request pops the context it is handed.
  TerminateWalk walk = _clients.terminate_client(clienthost, pid);
  while (auto step = walk.next()) _stop_ctx(step->second, step->first->host, step->first->pid);
}

Value Conductor::stop_open_contexts(const List& params) {
  request_mapping(params, "stop_open_contexts");  // one mapping, not read
  const std::vector<StopRow> stop_calls = build_stop_calls();
  ClientNode* root = _clients.root();
  if (!root) return Value();
  _stop_open_contexts(*root, stop_calls);
  return Value();
}

// Brings every descendant of `root` back to the current context of `root`,
// top-down: a child's own contexts are closed before its descendants are
// visited. Walked with an explicit stack, so no depth of the client tree can
// exhaust the call stack.
void Conductor::_stop_open_contexts(ClientNode& root, const std::vector<StopRow>& stop_calls) {
  struct Frame {
    ClientNode* node;
    DocNodePtr level;
    std::size_t next_child = 0;
  };
  std::vector<Frame> frames{{&root, root.cur_ctx()}};
  while (!frames.empty()) {
    Frame& frame = frames.back();
    if (frame.next_child >= frame.node->children.size()) {
      frames.pop_back();
      continue;
    }
    ClientNode* child = frame.node->children[frame.next_child++].get();
    const DocNodePtr level = frame.level;
    if (_close_down_to(*child, level, stop_calls) && !child->children.empty())
      frames.push_back({child, child->cur_ctx()});
  }
}

// Closes the child's contexts until its current context is `level`, each with
// the result "errored". True when that level was reached; false when a step
// failed or left the same context current, which ends this child's clean-up.
bool Conductor::_close_down_to(ClientNode& child, const DocNodePtr& level,
                               const std::vector<StopRow>& stop_calls) {
  Mapping values{{"clienthost", child.host}, {"pid", child.pid}, {"result", errored_result()}};
  DocNodePtr ctx = child.cur_ctx();
  while (ctx && ctx != level) {
    const std::string tag = ctx->get_tag();
    try {
      const StopRow* row = nullptr;
      for (const auto& r : stop_calls)
        if (r.tag == tag) row = &r;
      if (!row) throw std::invalid_argument("no stop request for the context tag '" + tag + "'");
      if (is_common_tag(tag)) {
        // The section's own stop would store the result a second time.
        call("set_result", List{Value(values)});
        values.erase("result");
        call(row->request, List{Value(values)});
        values.set("result", errored_result());
      } else {
        call(row->request, List{Value(values)});
      }
    } catch (const std::exception& e) {
      _log->log(LogLevel::Warning, "Could not close " + ctx->text_form() + " of client (" + str(child.host) +
                                       ", " + str(child.pid) + "): " + e.what());
      return false;
    } catch (...) {
      _log->log(LogLevel::Warning, "Could not close " + ctx->text_form() + " of client (" + str(child.host) +
                                       ", " + str(child.pid) + "): unknown error");
      return false;
    }
    DocNodePtr next = child.cur_ctx();
    if (next == ctx) {
      _log->log(LogLevel::Warning, "Could not close " + ctx->text_form() + " of client (" + str(child.host) +
                                       ", " + str(child.pid) + "): it stayed current after its stop");
      return false;
    }
    ctx = next;
  }
  return ctx == level;
}

}  // namespace relvo
