// The request handler of the report server: one object per server.
//
// The controlling process builds a Conductor and calls start_server, which
// forks the server process; that child inherits the object and answers every
// remote request through it, one request at a time in one thread. From the
// fork on, the client tree, the document root and every report element live
// in the child; the controller's copy is never updated by requests. Only the
// shared port integer is seen by both processes.
//
// The members are split over files by concern:
//   conductor.cpp          construction, modes, the request table, test_connection
//   conductor_server.cpp   start/run/terminate of the server process, the endpoint
//   clients_tree.*         the tree of clients with their context stacks
//   http_endpoint.*        HTTP/1.1 transport of the endpoint
//   xmlrpc_dispatch.*      XML-RPC calls to requests and introspection, faults
//   conductor_refusal.cpp  client registration, refusals and context ranking
//   conductor_context.cpp  context stacks; suite, batch run, test script,
//                          testcase and subtest requests
//   conductor_sections.cpp steps, sections, common-section and clause stops
//   conductor_cleanup.cpp  stop_client and stop_open_contexts
//   conductor_handlers.cpp handler-section, lxhandler and clean stops
//   conductor_results.cpp  set_result
//
// Adding remote requests
// ----------------------
// A remote request is a member `Value name(const List& params)`: `params` are
// the call's positional parameters (most requests take one Mapping: use
// `request_mapping(params, "name")`), the result goes back to the client
// (a none Value is XML-RPC nil). Each concern file defines one static
//     static void add_<concern>_requests(RequestTable& table);
// which adds its requests with
//     table.add("start_testcase", &Conductor::start_testcase, Wrap::LogIt);
// (Wrap::LogIt for the requests that the logging wrapper wraps, Wrap::None
// otherwise), declares it below next to add_frame_requests, and lists it in
// register_requests (conductor.cpp). Names beginning with "_" are never
// added: they are not offered remotely.
//
// The endpoint applies the same wrapping to every request: the logging
// wrapper where the table says so, then fault conversion (a RelvoError
// becomes a fault with its code and string, any other error one generic
// fault that names the error). A request that calls another wrapped request
// goes through `call("stop_stanza", {mapping})`, so the logging wrapper runs
// for inner calls too; errors reach the caller unchanged.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "conductor/clients_tree.hpp"
#include "conductor/context_types.hpp"
#include "conductor/shared_port.hpp"
#include "core/logging.hpp"
#include "core/value.hpp"

namespace relvo {

class Relvo;

// A request called with parameters that do not fit it (count or kind). It is
// no server fault: the endpoint answers it with its generic fault.
class RequestArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class Conductor {
 public:
  // Strictness of request checking: plain integer constants.
  struct Mode {
    static constexpr int Strict = 1;
    static constexpr int Lenient = 0;
  };

  // Seconds that must pass, strictly, between two orphan checks of a server.
  static constexpr int ORPHAN_CHECK_INTERVAL = 10;

  // ---- request table ------------------------------------------------------
  // A member `&Conductor::name`, or any callable taking (Conductor&, const List&).
  using Request = std::function<Value(Conductor&, const List& params)>;
  enum class Wrap { None, LogIt };
  struct RequestEntry {
    std::string name;
    Request fn;
    Wrap wrap;
    std::string help;
    std::string signature;  // xmlrpc-c form, e.g. "n:S"; empty when not stated
  };
  class RequestTable {
   public:
    // Throws std::logic_error for a name added twice or a name beginning with "_".
    void add(std::string name, Request fn, Wrap wrap, std::string help = {}, std::string signature = {});
    const RequestEntry* find(std::string_view name) const;
    const std::vector<RequestEntry>& entries() const { return entries_; }

   private:
    std::vector<RequestEntry> entries_;
  };

  // Every request offered remotely, built once.
  static const RequestTable& requests();
  static void register_requests(RequestTable& table);
  static void add_frame_requests(RequestTable& table);
  static void add_context_requests(RequestTable& table);
  static void add_handler_requests(RequestTable& table);
  static void add_result_requests(RequestTable& table);

  // Runs one entry of a request table through its wrapping (the logging
  // wrapper where the entry says so); failures reach the caller unchanged.
  // The endpoint's dispatch (xmlrpc_dispatch.hpp) turns them into faults.
  Value run_request(const RequestEntry& entry, const List& params);

  // Runs an offered request by name, through its wrapping (not the fault
  // conversion). Throws RequestArgumentError for a name that is not offered.
  Value call(std::string_view name, const List& params);

  // The one Mapping parameter of a request; RequestArgumentError otherwise.
  static const Mapping& request_mapping(const List& params, std::string_view request);

  // ---- construction -------------------------------------------------------
  Conductor(std::string logsdir, std::string logfilename, bool verbose = false,
            std::string hostname = "127.0.0.1", std::int32_t port = 0);
  // Stops a server child that this object started and that still runs.
  ~Conductor();
  Conductor(const Conductor&) = delete;
  Conductor& operator=(const Conductor&) = delete;

  // ---- frame requests -----------------------------------------------------
  // {mode: "strict" | "lenient"}, any case; anything else means strict.
  Value set_mode(const List& params);
  // No parameters; true.
  Value test_connection(const List& params);

  // ---- shared port integer --------------------------------------------------
  std::int32_t _port() const;
  void _port(std::int32_t value);

  // ---- server process (controlling process only; never offered remotely) ---
  struct ServerTriple {
    pid_t pid;
    std::int32_t port;
    std::string host;
    bool operator==(const ServerTriple&) const = default;
  };
  // Forks the server and waits for the port it publishes: read at once and
  // after each of at most 29 one-second pauses; ServerNotStarted (110) when
  // it never comes. A second call returns the running server's triple.
  ServerTriple start_server();
  // Builds and runs the endpoint in the calling process; does not return
  // while serving. It leaves the process by _exit when it runs in the child.
  void run_server();
  // SIGTERM to the server child, waits for its end, detaches and closes the
  // handlers of the report logger. Throws std::logic_error before any start.
  void terminate_server();
  std::int32_t port() const { return _port(); }
  const std::string& host() const { return _hostname; }
  pid_t pid() const;  // std::logic_error before the first successful start

  // What the wait of start_server uses; tests replace them.
  struct StartHooks {
    std::function<void()> pause;               // sleeps one second
    std::function<std::int32_t()> read_port;   // reads the shared port integer
  };
  void set_start_hooks(StartHooks hooks) { _start_hooks = std::move(hooks); }

  // ---- fields read by the requests -----------------------------------------
  ClientsTree _clients;
  std::shared_ptr<Relvo> _relvo;
  std::string _logsdir;
  std::string _logfilename;
  std::string _logfile;
  Logger* _log = nullptr;  // "oxbench.relvo.conductor"
  std::string _hostname;
  bool _unittest = false;
  int _strictness = Mode::Strict;
  std::optional<pid_t> _svr_process;  // the server child, once forked
  // Rank of each kind of context, by the class name of its element
  // (DocNode::class_name()); index 0, the empty name, stands for the absence
  // of a current context. Steps, handler sections and clean have no rank.
  std::vector<std::string> _hierarchy;
  Mapping _error_msgs;  // key -> template with %s slots, in table order
  bool _isserverstarted = false;
  std::optional<pid_t> _serverpid;

  // ---- context requests (conductor_context.cpp, conductor_sections.cpp,
  //      conductor_cleanup.cpp, conductor_refusal.cpp) ----------------------

  // (clienthost, pid, parenthost, parentpid)
  Value register_client(const List& params);
  // (clienthost, pid)
  Value stop_client(const List& params);
  Value stop_open_contexts(const List& params);
  Value get_stack_size(const List& params);
  Value start_testsuite(const List& params);
  Value stop_testsuite(const List& params);
  Value start_batchrun(const List& params);
  Value stop_batchrun(const List& params);
  Value start_testscript(const List& params);
  Value stop_testscript(const List& params);
  Value start_testcase(const List& params);
  Value stop_testcase(const List& params);
  Value start_subtest(const List& params);
  Value stop_subtest(const List& params);
  Value start_stride(const List& params);
  Value stop_stride(const List& params);
  Value start_stanza(const List& params);
  Value stop_stanza(const List& params);
  Value stop_commonsetup(const List& params);
  Value stop_commonverify(const List& params);
  Value stop_commoncleanup(const List& params);
  Value stop_commonmodify(const List& params);
  Value stop_clause(const List& params);
  // Handler-section, lxhandler and clean stops (conductor_handlers.cpp).
  Value stop_setuphandler(const List& params);
  Value stop_prerunhandler(const List& params);
  Value stop_postrunhandler(const List& params);
  Value stop_reporthandler(const List& params);
  Value stop_pretesthandler(const List& params);
  Value stop_posttesthandler(const List& params);
  Value stop_pretestcasehandler(const List& params);
  Value stop_posttestcasehandler(const List& params);
  Value stop_trialhandler(const List& params);
  Value stop_lxhandler(const List& params);
  Value stop_clean(const List& params);
  Value _stop_infrahandlersection(const Value& clienthost, const Value& pid, const std::string& tag = "");
  // Results (conductor_results.cpp).
  Value set_result(const List& params);

  // Context stacks: forwarded to the client tree.
  DocNodePtr _get_current_context(const Value& clienthost, const Value& pid);
  void _push_context(const DocNodePtr& ctx, const Value& clienthost, const Value& pid);
  DocNodePtr _pop_context(const Value& clienthost, const Value& pid);

  // Refusals (conductor_refusal.cpp).
  std::string _error_msg(std::string_view err_type, bool log_error, const Value& clienthost, const Value& pid,
                         const RefusalDetails& details);
  Value _handle_invalid_request(std::string_view request_type, const RefusalDetails& details);
  bool _is_ancestor(const CtxRef& elt1, const CtxRef& elt2) const;
  bool _is_descendant(const CtxRef& elt1, const CtxRef& elt2) const;
  static bool _is_leaf_ctx(const CtxRef& cur_ctx);
  void _handle_unexpected_stop(const Value& clienthost, const Value& pid, const CtxRef& received_ctx,
                               std::optional<DocNodePtr> cur_ctx = std::nullopt);

  // Client stop and open-context clean-up (conductor_cleanup.cpp).
  void _stop_client(const Value& clienthost, const Value& pid);
  void _stop_ctx(const DocNodePtr& ctx, const Value& clienthost, const Value& pid);
  void _stop_open_contexts(ClientNode& root, const std::vector<StopRow>& stop_calls);

 private:
  std::optional<std::size_t> _rank(const CtxRef& c) const;

  // The caller of a context request and its current context (none when its
  // stack is empty).
  struct Caller {
    Value host;
    Value pid;
    DocNodePtr cur;
  };
  // Reads the caller's identity from a validated request mapping, then finds
  // its current context; an unknown caller fails here.
  Caller _caller(const Mapping& args);
  Caller _caller(const Value& clienthost, const Value& pid);
  // Refuses a request of `received` kind from `c` through
  // _handle_invalid_request, naming its current context.
  Value _refuse(std::string_view request_type, const Caller& c, CtxRef received,
                std::optional<Value> id = std::nullopt);
  // Opens `child` inside the caller's current context: its log slice, its
  // parent link, then the caller's stack.
  void _open_in_current(const Caller& c, const DocNodePtr& child, const Mapping& args);
  // Closes the caller's current context: its clock, its log slice when it has
  // one, then the caller's stack.
  void _close_current(const Caller& c, bool with_logfile);
  // The stops of the contexts that take a result: when the current context
  // is of `kind`, a given result is set first, then it is closed.
  Value _stop_with_result(const Mapping& args, CtxKind kind);
  Value _stop_common(Mapping args, std::string_view tag, bool with_result_row);
  // The stops that close no log slice: when the current context is of
  // `kind`, it is closed.
  Value _stop_leaf(const Mapping& args, CtxKind kind);
  bool _close_down_to(ClientNode& child, const DocNodePtr& level, const std::vector<StopRow>& stop_calls);
  bool _count_common_results() const;
  static void _count_result(DocNode& container, const std::string& word);

 public:

 private:
  void stop_child(pid_t child);  // SIGTERM and reap
  void forget_child();

  std::unique_ptr<SharedPortInteger> _port_integer;
  StartHooks _start_hooks;
  std::optional<pid_t> _controller_pid;  // recorded at fork, for the orphan check
  bool _svr_reaped = false;
};

}  // namespace relvo
