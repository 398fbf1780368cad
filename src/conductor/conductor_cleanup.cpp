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

Mapping errored_result() { return Mapping{{"mode", "auto"}, {"value", "errored"}}; }

}  // namespace

void Conductor::_stop_ctx(const DocNodePtr& ctx, const Value& clienthost, const Value& pid) {
  if (!ctx) return;
  const KindStop stop = stop_of_element(*ctx);
  switch (stop.by) {
    case KindStop::Request:
      call(stop.request, List{Value(Mapping{{"clienthost", clienthost}, {"pid", pid}})});
      break;
    case KindStop::HandlerCore:
      _stop_infrahandlersection(clienthost, pid, "");
      break;
    case KindStop::Nothing:
      break;  // a context of no known kind stays open
  }
}

Value Conductor::stop_client(const Value& clienthost, const Value& pid) {
  // The walk hands out each client's contexts from the top, descendants
  // first; each stop request pops the context it is handed.
  TerminateWalk walk = _clients.terminate_client(clienthost, pid);
  while (auto step = walk.next()) _stop_ctx(step->second, step->first->host, step->first->pid);
  return Value();
}

Value Conductor::stop_open_contexts(const Mapping&) {
  if (ClientNode* root = _clients.root()) _stop_open_contexts(*root);
  return Value();
}

// Brings every descendant of `root` back to the current context of `root`,
// top-down: a child's own contexts are closed before its descendants are
// visited. Walked with an explicit stack, so no depth of the client tree can
// exhaust the call stack.
void Conductor::_stop_open_contexts(ClientNode& root) {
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
    if (_close_down_to(*child, level) && !child->children.empty())
      frames.push_back({child, child->cur_ctx()});
  }
}

// Closes the child's contexts until its current context is `level`, each with
// the result "errored". True when that level was reached; false when a step
// failed or left the same context current, which ends this child's clean-up.
bool Conductor::_close_down_to(ClientNode& child, const DocNodePtr& level) {
  auto could_not_close = [&](const DocNodePtr& ctx, std::string_view why) {
    _log->log(LogLevel::Warning, loggable("Could not close " + ctx->text_form() + " of client (" + str(child.host) +
                                              ", " + str(child.pid) + "): " + std::string(why),
                                          kLoggedMessageBytes));
  };
  Mapping values{{"clienthost", child.host}, {"pid", child.pid}, {"result", errored_result()}};
  DocNodePtr ctx = child.cur_ctx();
  while (ctx && ctx != level) {
    const std::string tag = ctx->get_tag();
    try {
      const TagStop* stop = stop_of_tag(tag);
      if (!stop) throw std::invalid_argument("no stop request for the context tag '" + tag + "'");
      if (stop->result == CleanupResult::SetFirst) {
        call("set_result", List{Value(values)});
        values.erase("result");
        call(stop->request, List{Value(values)});
        values.set("result", errored_result());
      } else {
        call(stop->request, List{Value(values)});
      }
    } catch (const std::exception& e) {
      could_not_close(ctx, e.what());
      return false;
    } catch (...) {
      could_not_close(ctx, "unknown error");
      return false;
    }
    DocNodePtr next = child.cur_ctx();
    if (next == ctx) {
      could_not_close(ctx, "it stayed current after its stop");
      return false;
    }
    ctx = next;
  }
  return ctx == level;
}

}  // namespace relvo
