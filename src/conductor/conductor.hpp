// The request handler of the report server: one object per server.
//
// The controlling process builds a Conductor and calls start_server, which
// forks the server process; that child inherits the object and answers every
// remote request through it, one request at a time in one thread. From the
// fork on, the client tree, the document root and every report element live
// in the child; the controller's copy is never updated by requests. Only the
// shared port integer is seen by both processes.
//
// The class is fenced in four sections:
//   1. the controlling process's API (construction, server process, the
//      request table and how a request is run);
//   2. the remote requests, each taking its arguments as the request table
//      has shaped and checked them;
//   3. the internal steps of the requests, public only so that tests can
//      call them; never offered remotely;
//   4. the private state.
//
// The members are split over files by concern:
//   conductor.cpp          construction, modes, the request table, test_connection
//   conductor_server.cpp   start/run/terminate of the server process, the endpoint
//   clients_tree.*         the tree of clients with their context stacks
//   context_kind.*         the table of context kinds
//   http_endpoint.*        HTTP/1.1 transport of the endpoint
//   xmlrpc_dispatch.*      XML-RPC calls to requests and introspection, faults
//   conductor_refusal.cpp  client registration, refusals and context ranking
//   conductor_context.cpp  context stacks; suite, batch run, test script,
//                          testcase and subtest requests
//   conductor_sections.cpp steps, sections, common sections and clauses
//   conductor_cleanup.cpp  stop_client and stop_open_contexts
//   conductor_handlers.cpp handler sections, lxhandlers, handler declarations
//                          and clean
//   conductor_results.cpp  set_result
//   conductor_queries.cpp  launcher digests, run options, result queries
//   conductor_vrek.cpp     tracking-service settings and export
//   conductor_summaries.cpp summary, test-summary and rerun queries
//   conductor_setters.cpp  attribute, info and summary setters, run-info
//                          entries, checkpoints, the suite's abort, the
//                          unit-test switch and the client-tree dump
//   conductor_reports.cpp  XML reports, JUnit export, HTML log view
//   conductor_location.cpp where the demo programs lie
//
// Adding remote requests
// ----------------------
// A request is a row of the request table: its name (written only there),
// its shape with its argument table, its wrapping, a one-line summary and
// what its help says beyond the table (the context it needs, what it
// answers, notes and nested keys; conductor/request_help.hpp), from which its
// help text is made. Each concern file adds its rows in one static
// add_<concern>_requests(RequestTable&), listed in register_requests
// (conductor.cpp):
//     table.add(MappingRequest{"start_testcase", &Conductor::start_testcase, Wrap::LogIt,
//                              "Opens a testcase.", {{"tcid", 1, Kind::Text}, ...}},
//               {.context = "a test script; refused in any other", .answers = "nil", .keys = {...}});
// The table checks the shape before the request runs: one mapping
// (MappingRequest, then validated against its rows and the keys it reads
// without a row), a fixed number of plain values (ValuesRequest), or none
// (PlainRequest). A family of alike requests is a list of rows in its file,
// each added with the family's one function. Names beginning with "_" are
// never added: they are not offered remotely.
//
// A request that calls another request goes through
// `call("stop_stanza", {mapping})`, so that the other request's checks and
// logging wrapper run for inner calls too; errors reach the caller unchanged.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "conductor/clients_tree.hpp"
#include "conductor/context_types.hpp"
#include "conductor/request_help.hpp"
#include "conductor/shared_port.hpp"
#include "core/logging.hpp"
#include "core/sanitizer.hpp"
#include "core/value.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

class FileSlot;
class Relvo;

// A request called with a number of parameters that does not fit its shape,
// a value larger than the request takes, or a name that is not offered. (A
// parameter that should be a mapping and is not raises NamedArgsError, as
// every such value does.) It is no server fault: the endpoint answers it with
// its generic fault.
class RequestArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A log view asked to be written where it would destroy one of the server's
// own files (a report, the report log, a tracking-service results file), or
// into a directory, a FIFO, a socket or a block device. Like
// RequestArgumentError it is no server fault: the endpoint answers it with
// its generic fault.
class ProtectedFileError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// An environment setting with a value that it does not take: start_server
// throws it before it starts a server process. The text names the variable,
// the value given and the values accepted.
class SettingError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class Conductor {
 public:
  // ==========================================================================
  // 1. The controlling process's API
  // ==========================================================================

  // Strictness of request checking: plain integer constants.
  struct Mode {
    static constexpr int Strict = 1;
    static constexpr int Lenient = 0;
  };

  // Seconds that must pass, strictly, between two orphan checks of a server.
  static constexpr int ORPHAN_CHECK_INTERVAL = 10;

  Conductor(std::string logsdir, std::string logfilename, bool verbose = false,
            std::string hostname = "127.0.0.1", std::int32_t port = 0);
  // Stops a server child that this object started and that still runs.
  ~Conductor();
  Conductor(const Conductor&) = delete;
  Conductor& operator=(const Conductor&) = delete;

  // ---- server process (never offered remotely) ------------------------------
  struct ServerTriple {
    pid_t pid;
    std::int32_t port;
    std::string host;
    bool operator==(const ServerTriple&) const = default;
  };
  // Forks the server and waits for the port it publishes: read at once and
  // after each of at most 29 one-second pauses; ServerNotStarted (110) when
  // it never comes. A second call returns the running server's triple.
  // Throws SettingError, before any fork, when RELVO_ALLOW_LOCAL_USERS holds
  // a value that it does not take.
  //
  // The server child stops on SIGTERM: the request being answered is
  // finished, the endpoint is closed, the logs are flushed, and the process
  // ends killed by SIGTERM, as it would with no handler. In a build with
  // AddressSanitizer it first drops its client tree and document root and
  // checks that no memory is left that nothing reaches: no report element
  // alive and no leak that LeakSanitizer finds. On a leak it says on
  // standard error what leaked and exits with LEAK_EXIT_STATUS instead.
  ServerTriple start_server();
  // Builds and runs the endpoint in the calling process until SIGTERM asks
  // the server child to stop; returns once the endpoint is closed. When the
  // orphan check finds the controller gone it closes the endpoint too, then
  // leaves the process by _exit(0).
  void run_server();
  // SIGTERM to the server child, waits for its end, detaches and closes the
  // handlers of the report logger. Throws std::logic_error before any start.
  // How the child ended is kept: server_exit_status().
  void terminate_server();
  std::int32_t port() const { return _port(); }
  const std::string& host() const { return _hostname; }
  pid_t pid() const;  // std::logic_error before the first successful start
  bool server_started() const { return _isserverstarted; }
  // The forked server child, until it is stopped or given up.
  std::optional<pid_t> server_process() const { return _svr_process; }
  // The wait status (as waitpid gives it) of the last server child that a
  // stop reaped: none from a start until its child's end has been awaited.
  // A server that stopped as asked was killed by SIGTERM.
  std::optional<int> server_exit_status() const { return _svr_status; }

  // The exit status of a server child that found leaked memory when it was
  // asked to stop (builds with AddressSanitizer only), LeakSanitizer's own.
  static constexpr int LEAK_EXIT_STATUS = 23;
  // Whether the server child checks for leaked memory when it stops.
  static constexpr bool CHECKS_LEAKS_AT_STOP = RELVO_ADDRESS_SANITIZER != 0;

  // The directory that holds the demo programs, ending with "/": the
  // directory of the running program, where the build puts every program.
  // The server does not use it.
  static const std::string& _serverlocation();

  // What the wait of start_server uses; tests replace them.
  struct StartHooks {
    std::function<void()> pause;               // sleeps one second
    std::function<std::int32_t()> read_port;   // reads the shared port integer
  };
  void set_start_hooks(StartHooks hooks) { _start_hooks = std::move(hooks); }
  // How the server child answers the body of a call: answer_call (the
  // XML-RPC dispatch) unless a test sets another before start_server, to
  // plant a fault in a live server.
  using CallAnswer = std::function<std::string(Conductor&, const std::string& body)>;
  void set_call_answer(CallAnswer answer) { _call_answer = std::move(answer); }

  // ---- the request table ------------------------------------------------------
  enum class Wrap { None, LogIt };
  enum class Shape { Mapping, Values, None };
  // Runs a request on the parameters of a call: checks their shape (and a
  // mapping against the request's table), then runs the request.
  using Request = std::function<Value(Conductor&, const List& params)>;

  struct RequestEntry {
    std::string name;
    Request fn;
    Wrap wrap;
    std::string help;       // the summary, then what the request takes
    std::string signature;  // xmlrpc-c form, e.g. "n:S"; empty when not stated
    Shape shape;
  };

  // A request taking one mapping of named values. Before it runs, the
  // mapping is checked against `rows` (unrestricted: other keys pass), then
  // each key of `unchecked` (read by the request without a row) must be
  // given, else MissingArgError names it. The help text lists the keys of
  // both, and those of `late`: rows that the request checks itself, once it
  // has found the caller's current context; then what `doc` adds.
  struct MappingRequest {
    std::string name;
    std::function<Value(Conductor&, const Mapping&)> run;
    Wrap wrap;
    std::string summary;
    ArgsDef rows = {};
    Keys unchecked = {};
    char result = 'n';  // the type of the result in the signature
    ArgsDef late = {};
    // Whether the mapping may be left out (then it counts as empty), and
    // whether the nil value stands for it too.
    enum class Omit { Never, Absent, AbsentOrNil } omit = Omit::Never;
    RequestHelp doc = {};
  };
  // A request taking exactly `names.size()` plain values, handed over as
  // they came.
  struct ValuesRequest {
    std::string name;
    std::function<Value(Conductor&, const List&)> run;
    Wrap wrap;
    std::string summary;
    std::vector<std::string> names;  // the values, as the messages name them ("" unnamed)
    std::string signature = {};
    RequestHelp doc = {};  // the types of the named values among its keys
  };
  // A request taking no values.
  struct PlainRequest {
    std::string name;
    std::function<Value(Conductor&)> run;
    Wrap wrap;
    std::string summary;
    char result = 'n';
    RequestHelp doc = {};
  };

  class RequestTable {
   public:
    // Each throws std::logic_error for a name added twice, a name beginning
    // with "_", or help that contradicts the row (request_help.hpp). The
    // second form gives the row its help.
    void add(MappingRequest r);
    void add(ValuesRequest r);
    void add(PlainRequest r);
    void add(MappingRequest r, RequestHelp doc);
    void add(ValuesRequest r, RequestHelp doc);
    void add(PlainRequest r, RequestHelp doc);
    const RequestEntry* find(std::string_view name) const;
    const std::vector<RequestEntry>& entries() const { return entries_; }

   private:
    void add_entry(RequestEntry e);
    std::vector<RequestEntry> entries_;
  };

  // Every request offered remotely, built once.
  static const RequestTable& requests();

  // Runs one entry of the table on the parameters of a call, through the
  // logging wrapper when the entry says so. No fault conversion: every
  // error reaches the caller.
  Value run_request(const RequestEntry& entry, const List& params);
  // Runs an offered request by name, as run_request does. Throws
  // RequestArgumentError for a name that is not offered.
  Value call(std::string_view name, const List& params);

  // ==========================================================================
  // 2. Remote requests
  //
  // Each takes its arguments as the request table has shaped and checked
  // them: run them through call() or run_request(), not directly, unless
  // the arguments are known to pass.
  // ==========================================================================

  // Frame (conductor.cpp).
  // {mode: "strict" | "lenient"}, any case; anything else means strict.
  Value set_mode(const Mapping& args);
  // True.
  Value test_connection();

  // Clients and their stacks (conductor_refusal.cpp, conductor_cleanup.cpp,
  // conductor_context.cpp).
  // A host or parent host longer than kMaxClientHostBytes, or a pid or
  // parent pid longer than kMaxClientPidBytes (a value that is no text by
  // its string form), is refused with RequestArgumentError before anything
  // is kept.
  static constexpr std::size_t kMaxClientHostBytes = 1024;
  static constexpr std::size_t kMaxClientPidBytes = 64;
  Value register_client(const Value& clienthost, const Value& pid, const Value& parenthost,
                        const Value& parentpid);
  // Closes the open contexts of a client and its descendants, deepest first,
  // and marks them terminated; the strict refusal of a misplaced start or
  // stop calls it too.
  Value stop_client(const Value& clienthost, const Value& pid);
  Value stop_open_contexts(const Mapping& args);
  Value get_stack_size();

  // Suite, batch run, test script, testcase and subtest (conductor_context.cpp).
  Value start_testsuite(const Mapping& args);
  Value stop_testsuite(const Mapping& args);
  Value start_batchrun(const Mapping& args);
  Value stop_batchrun(const Mapping& args);
  Value start_testscript(const Mapping& args);
  Value stop_testscript(const Mapping& args);
  Value start_testcase(const Mapping& args);
  Value stop_testcase(const Mapping& args);
  Value start_subtest(const Mapping& args);
  Value stop_subtest(const Mapping& args);

  // Steps, sections and clauses (conductor_sections.cpp). The four starts
  // and the four stops of common sections are two families of rows there.
  Value start_stride(const Mapping& args);
  Value stop_stride(const Mapping& args);
  Value start_stanza(const Mapping& args);
  Value stop_stanza(const Mapping& args);
  Value start_clause(const Mapping& args);
  Value stop_clause(const Mapping& args);

  // Handler sections, lxhandlers and clean (conductor_handlers.cpp). The
  // starts and stops of the nine handler-section kinds are a family of rows
  // there.
  Value add_testscript_lxhandler(const Mapping& args);
  Value start_lxhandler(const Mapping& args);
  Value stop_lxhandler(const Mapping& args);
  Value start_clean(const Mapping& args);
  Value stop_clean(const Mapping& args);

  // Results (conductor_results.cpp).
  Value set_result(const Mapping& args);

  // Launcher digests, run-option limits and result queries
  // (conductor_queries.cpp). The run-option switches are a family of rows there.
  Value generate_diagnostics_report(const Mapping& args);
  Value generate_script_report(const Mapping& args);
  Value set_max(const Mapping& args);
  Value log_file_contains(const Mapping& args);
  Value get_tc_result(const Mapping& args);
  Value get_subtc_result(const Mapping& args);
  Value get_testsuite_info(const Mapping& args);
  Value get_results(const Mapping& args);

  // Tracking-service settings and export (conductor_vrek.cpp).
  Value set_vrekextra(const Mapping& args);
  Value set_vrek(const Mapping& args);
  Value generate_vrek_report(const Mapping& args);
  Value generate_vrek_results();
  // In process only: a remote caller cannot hand over a report element.
  Value get_vrek_resultrecord(const Value& test);

  // Reports (conductor_reports.cpp).
  Value generate_resultsdetails_dom(const Value& pid);  // always fails remotely
  Value generate_resultsdetails(const Value& pid);      // the details report's text
  Value generate_resultssummary();                      // the summary report's text
  Value generate_xml_reports(const Mapping& args);
  Value generate_xunit(const Mapping& args);  // the mapping may be left out or nil
  Value generate_html_logs(const Mapping& args);
  // Summaries (conductor_summaries.cpp). The counters of the caller's
  // current context; the detail adds the weight (none without a summary).
  Value get_summary(const Mapping& args);
  Value get_summary_detail(const Mapping& args);
  // Test summaries and rerun records of the batch run's test scripts; the
  // one argument is not read.
  Value get_summary_test();
  Value get_rerun_info();

  // Setters (conductor_setters.cpp). The setters that hand the mapping to one
  // element of the current context, and the run-info entries, checkpoints
  // and the suite's abort, are two families of rows there.
  Value set_runinfo(const Mapping& args);
  Value set_ancestor_initinfo(const Mapping& args);
  Value set_sectiontype(const Mapping& args);
  // Writes the client tree to standard output (or the tree's own stream).
  Value print_client_tree();

  // ==========================================================================
  // 3. Internal steps: public only so that tests can call them; never
  //    offered remotely.
  // ==========================================================================

  // The shared port integer.
  std::int32_t _port() const;
  void _port(std::int32_t value);

  // Context stacks: forwarded to the client tree.
  DocNodePtr _get_current_context(const Value& clienthost, const Value& pid);
  void _push_context(const DocNodePtr& ctx, const Value& clienthost, const Value& pid);
  DocNodePtr _pop_context(const Value& clienthost, const Value& pid);

  // Refusals and ranking (conductor_refusal.cpp). A kind of none (a key that
  // names no refusal kind) builds "Unknown error." and is otherwise ignored.
  std::string _error_msg(std::optional<RefusalKind> err_type, bool log_error, const Value& clienthost,
                         const Value& pid, const RefusalDetails& details);
  Value _handle_invalid_request(std::optional<RefusalKind> request_type, const RefusalDetails& details);
  bool _is_ancestor(const CtxRef& elt1, const CtxRef& elt2) const;
  bool _is_descendant(const CtxRef& elt1, const CtxRef& elt2) const;
  static bool _is_leaf_ctx(const CtxRef& cur_ctx);
  void _handle_unexpected_stop(const Value& clienthost, const Value& pid, const CtxRef& received_ctx,
                               std::optional<DocNodePtr> cur_ctx = std::nullopt);

  // Closing contexts (conductor_cleanup.cpp, conductor_handlers.cpp).
  void _stop_ctx(const DocNodePtr& ctx, const Value& clienthost, const Value& pid);
  void _stop_open_contexts(ClientNode& root);
  // The handler-section core. The start opens a section of `tag` and `name`
  // in `cur_ctx`, the caller's current context, when that is of one of the
  // `valid_contexts` kinds and holds no section of that tag and name; its log
  // slice is taken in `logfilepath`, or the parent's log file when that is
  // none or empty. It returns the section, which the caller attaches to the
  // parent, or null after a refusal that raised nothing.
  DocNodePtr _start_infrahandlersection(const std::string& tag, const Value& name, const DocNodePtr& cur_ctx,
                                        const std::vector<CtxKind>& valid_contexts, const Value& clienthost,
                                        const Value& pid, const Value& logfilepath = Value());
  // The stop; an empty tag accepts any handler section.
  Value _stop_infrahandlersection(const Value& clienthost, const Value& pid, const std::string& tag = "");

  // What the tests read of the state.
  const ClientsTree& clients() const { return _clients; }
  std::shared_ptr<const Relvo> relvo() const { return _relvo; }
  int strictness() const { return _strictness; }
  bool unittest() const { return _unittest; }

 private:
  // ==========================================================================
  // 4. Private state and the requests' shared steps
  // ==========================================================================

  static void register_requests(RequestTable& table);
  static void add_frame_requests(RequestTable& table);
  static void add_context_requests(RequestTable& table);
  static void add_section_requests(RequestTable& table);
  static void add_handler_requests(RequestTable& table);
  static void add_result_requests(RequestTable& table);
  static void add_query_requests(RequestTable& table);
  static void add_vrek_requests(RequestTable& table);
  static void add_report_requests(RequestTable& table);
  static void add_summary_requests(RequestTable& table);
  static void add_setter_requests(RequestTable& table);

  // The caller of a context request and its current context (none when its
  // stack is empty).
  struct Caller {
    Value host;
    Value pid;
    DocNodePtr cur;
  };
  // Reads the caller's identity from a request mapping, then finds its
  // current context; an unknown caller fails here.
  Caller _caller(const Mapping& args);
  Caller _caller(const Value& clienthost, const Value& pid);
  // Refuses a request of `received` kind from `c` through
  // _handle_invalid_request, naming its current context.
  Value _refuse(RefusalKind request_type, const Caller& c, CtxRef received,
                std::optional<Value> id = std::nullopt);
  // Refuses an operation that the caller's current context does not allow.
  Value _refuse_operation(const Caller& c, std::string operation);

  // How a start request opens its new context.
  struct Opening {
    bool start = false;                     // the kind is started by a call (it has no start time yet)
    std::optional<std::string> logfile{};   // its log slice opens on this path
    bool link = true;                       // it gets a parent link (clean gets none)
  };
  // Opens `child` as the caller's new current context, in one order for
  // every kind: its parent link to the caller's current context (when there
  // is one and the kind takes it), its clock, its log slice, then the
  // caller's own stack.
  void _open(const Caller& c, const DocNodePtr& child, const Opening& how);
  // Closes the caller's current context: its clock, its log slice when it has
  // one, then the caller's stack.
  void _close_current(const Caller& c, bool with_logfile);
  // The stops of the contexts that take a result: when the current context
  // is of `kind`, a given result is set first, then it is closed.
  Value _stop_with_result(const Mapping& args, CtxKind kind);
  // A common-section start: the section id goes into the mapping, the
  // current context must be a test script, start_stanza opens the section;
  // with `description_step`, a given description is then set on the section
  // that this request opened.
  Value _start_common(const Mapping& args, std::string_view sectionid, bool description_step);
  // A common-section stop: the current context must bear `tag`.
  Value _stop_common(const Mapping& args, std::string_view tag);
  // The stops that close no log slice: when the current context is of
  // `kind`, it is closed.
  Value _stop_leaf(const Mapping& args, CtxKind kind);
  bool _close_down_to(ClientNode& child, const DocNodePtr& level);
  std::optional<std::size_t> _rank(const CtxRef& c) const;
  bool _count_common_results() const;

  // Throws ProtectedFileError when `target` is a directory, a FIFO, a socket
  // or a block device, or the same file as one the server writes itself: the
  // four reports, the report log, the default tracking-service results file
  // and every one it has written.
  void _refuse_own_file(const FileSlot& target) const;

  void stop_child(pid_t child);  // SIGTERM and reap
  void forget_child();
  // In the server child once it has stopped serving: ends the process as a
  // stop asks (see start_server). Never returns.
  [[noreturn]] void end_stopped_server();
  // Drops the client tree and the document root, with every report element
  // they hold. Only for the end of the server child: no request runs after.
  void drop_reports();

  ClientsTree _clients;
  std::shared_ptr<Relvo> _relvo;
  std::string _logsdir;
  std::string _logfilename;
  std::string _logfile;
  std::set<std::string> _vrek_files;  // the tracking-service results files written
  Logger* _log = nullptr;  // "oxbench.relvo.conductor"
  std::string _hostname;
  bool _unittest = false;
  int _strictness = Mode::Strict;
  std::optional<pid_t> _svr_process;  // the server child, once forked
  bool _isserverstarted = false;
  std::optional<pid_t> _serverpid;
  std::unique_ptr<SharedPortInteger> _port_integer;
  StartHooks _start_hooks;
  std::optional<pid_t> _controller_pid;  // recorded at fork, for the orphan check
  std::string _server_banner;            // the verbose banner, when the first server process is to write it
  bool _svr_reaped = false;
  std::optional<int> _svr_status;  // the wait status of the child last reaped
  CallAnswer _call_answer;
};

}  // namespace relvo
