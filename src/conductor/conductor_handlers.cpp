// The stops of handler sections, lxhandler contexts and clean.
#include <memory>
#include <string>
#include <vector>

#include "conductor/conductor.hpp"
#include "handlers.hpp"
#include "toplevel/docnode.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

namespace {

// The stops of the nine handler-section kinds, which differ only in these
// points: the tag the current section must bear, and the table that checks
// the caller's identity (`clienthost` unchecked where no row names it).
struct HandlerStop {
  const char* request;
  const char* tag;
  ArgsDef rows;
  Keys unchecked;
};

const std::vector<HandlerStop>& handler_stops() {
  const ArgRow pid{"pid", 1, Kind::Text};
  const ArgRow host{"clienthost", 1, Kind::Text};
  static const std::vector<HandlerStop> rows{
      {"stop_setuphandler", "setupHandler", {pid}, {"clienthost"}},
      {"stop_prerunhandler", "prerunHandler", {host, pid}, {}},
      {"stop_postrunhandler", "postrunHandler", {host, pid}, {}},
      {"stop_reporthandler", "reportHandler", {host, pid}, {}},
      {"stop_pretesthandler", "pretestHandler", {host, pid}, {}},
      {"stop_posttesthandler", "posttestHandler", {pid, host}, {}},
      {"stop_pretestcasehandler", "pretestcaseHandler", {pid, host}, {}},
      {"stop_posttestcasehandler", "posttestcaseHandler", {pid}, {"clienthost"}},
      {"stop_trialhandler", "trialHandler", {pid}, {"clienthost"}},
  };
  return rows;
}

}  // namespace

Value Conductor::_stop_infrahandlersection(const Value& clienthost, const Value& pid,
                                           const std::string& tag) {
  const Caller c = _caller(clienthost, pid);
  if (!is_kind(c.cur, CtxKind::InfraHandlerSection))
    return _refuse(RefusalKind::InvalidStopRequest, c, CtxKind::InfraHandlerSection);
  // A handler section of another tag: the message names, as the received
  // context, a section of the requested tag without a name.
  if (!tag.empty() && c.cur->get_tag() != tag)
    return _refuse(RefusalKind::InvalidStopRequest, c, std::make_shared<InfraHandlerSection>(Value(tag)));
  _close_current(c, true);
  return Value();
}

Value Conductor::stop_lxhandler(const Mapping& args) { return _stop_leaf(args, CtxKind::LXHandler); }

Value Conductor::stop_clean(const Mapping& args) { return _stop_leaf(args, CtxKind::Clean); }

void Conductor::add_handler_requests(RequestTable& table) {
  for (const HandlerStop& row : handler_stops()) {
    table.add(MappingRequest{row.request,
                             [tag = std::string(row.tag)](Conductor& c, const Mapping& args) {
                               c._stop_infrahandlersection(request_host(args), request_pid(args), tag);
                               return Value();
                             },
                             Wrap::LogIt, std::string("Closes the handler section tagged ") + row.tag + ".",
                             row.rows, row.unchecked});
  }
  table.add(MappingRequest{"stop_lxhandler", &Conductor::stop_lxhandler, Wrap::LogIt, "Closes an lxhandler.",
                           identity_rows()});
  table.add(MappingRequest{
      "stop_clean",
      &Conductor::stop_clean,
      Wrap::None,
      "Closes clean.",
      {{"pid", 1, Kind::Text}, {"clienthost", 1, Kind::Text}, {"logfilepath", 0, Kind::Text}}});
}

}  // namespace relvo
