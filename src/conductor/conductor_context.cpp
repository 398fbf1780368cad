// The context stacks of the clients, and the requests that open and close the
// test suite, its batch run, the test scripts, testcases and subtests.
//
// Every request runs in the same order: the request table validates the
// named values; the request finds the caller's current context, checks its
// kind (refusing through _handle_invalid_request), and only then changes the
// element tree and the caller's stack.
#include <optional>
#include <string>

#include "conductor/conductor.hpp"
#include "core/pkgutils.hpp"
#include "testscript/probe.hpp"
#include "testscript/testscript.hpp"
#include "testscript/trial.hpp"
#include "testsuite/batchrun.hpp"
#include "testsuite/testsuite.hpp"
#include "toplevel/relvo_apex.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

// ---------------------------------------------------------------- stack access

DocNodePtr Conductor::_get_current_context(const Value& clienthost, const Value& pid) {
  // Whatever the client registry holds as this client's current context. A null result means the
  // caller has nothing open: start_testsuite requires that, and every other request refuses it
  // through its kind check.
  return _clients.get_client_ctx(clienthost, pid);
}

// Only _open pushes, and it does so last, after the element has been linked, started and given its
// log file.
void Conductor::_push_context(const DocNodePtr& ctx, const Value& clienthost, const Value& pid) {
  _clients.push_client_ctx(clienthost, pid, ctx);
}

// The popped element is returned, but every caller in this file already holds it in Caller::cur
// and ignores the result.
DocNodePtr Conductor::_pop_context(const Value& clienthost, const Value& pid) {
  return _clients.pop_client_ctx(clienthost, pid);
}

// ---------------------------------------------------------------- shared steps

Conductor::Caller Conductor::_caller(const Mapping& args) {
  // Host and pid are taken from the request's named values.
  return _caller(request_host(args), request_pid(args));
}

Conductor::Caller Conductor::_caller(const Value& clienthost, const Value& pid) {
  // The current context is read once, when the request begins. Later steps, including the stops
  // that pop it, act on this captured pointer, so it must still be the top of the caller's stack;
  // nothing between the read and those steps pushes or pops.
  return Caller{clienthost, pid, _get_current_context(clienthost, pid)};
}

// The refusal reports the caller's current context next to the kind the request expected, and the
// request returns its answer instead of nil. Only duplicate refusals pass an id, such as the
// repeated tcid.
Value Conductor::_refuse(RefusalKind request_type, const Caller& c, CtxRef received,
                         std::optional<Value> id) {
  return _handle_invalid_request(request_type, {.cur_ctx = c.cur,
                                                .received_ctx = std::move(received),
                                                .clienthost = c.host,
                                                .pid = c.pid,
                                                .id = std::move(id)});
}

// The operation text is handed on unchanged, leading space included, as start_testsuite gives it.
Value Conductor::_refuse_operation(const Caller& c, std::string operation) {
  return _handle_invalid_request(RefusalKind::InvalidOperation,
                                 {.cur_ctx = c.cur, .clienthost = c.host, .pid = c.pid, .operation = std::move(operation)});
}

// Linking needs a current context, and start_testsuite proceeds only with none, so a new suite is
// never linked whatever how.link holds. The push comes last, so if starting or opening the log
// file throws, the caller's stack is left as it was.
void Conductor::_open(const Caller& c, const DocNodePtr& child, const Opening& how) {
  if (c.cur && how.link) child->set_parent(c.cur);
  if (how.start) child->start();
  if (how.logfile) child->start_logfile(*how.logfile);
  _push_context(child, c.host, c.pid);
}

// Callers reach this only after is_kind matched c.cur to the expected kind. The element is stopped
// and its log slice closed while it is still current, and only then popped; the suite and the
// batch run are instead popped first.
void Conductor::_close_current(const Caller& c, bool with_logfile) {
  c.cur->stop();
  if (with_logfile) c.cur->stop_logfile();
  _pop_context(c.host, c.pid);
}

Value Conductor::_stop_with_result(const Mapping& args, CtxKind kind) {
  const Caller c = _caller(args);
  if (!is_kind(c.cur, kind)) return _refuse(RefusalKind::InvalidStopRequest, c, kind);
  // set_result receives the whole request mapping, host and pid included, so it finds the same
  // current context that is about to be closed. Without a result key no result is set here.
  if (args.contains("result")) call("set_result", List{Value(args)});
  _close_current(c, true);
  return Value();
}

// Works like _stop_with_result but sets no result and calls no stop_logfile; stop_testscript is
// its only user here.
Value Conductor::_stop_leaf(const Mapping& args, CtxKind kind) {
  const Caller c = _caller(args);
  if (!is_kind(c.cur, kind)) return _refuse(RefusalKind::InvalidStopRequest, c, kind);
  _close_current(c, false);
  return Value();
}

// Counts the open contexts of all registered clients together, not only the caller's; the request
// names no client.
Value Conductor::get_stack_size() { return Value(_clients.get_num_ctxs()); }

// ---------------------------------------------------------------- test suite

Value Conductor::start_testsuite(const Mapping& args) {
  const Caller c = _caller(args);
  // Any open context of the caller refuses the start, with TestSuite as the kind received.
  if (c.cur) return _refuse(RefusalKind::InvalidStartRequest, c, CtxKind::TestSuite);
  // A suite that carries a name was started by a launcher: it is never replaced.
  if (_relvo->testsuite()->initinfo()->get("name").truthy())
    return _refuse_operation(c, " start testsuite already exists");
  // A fresh suite replaces the server's current one, which reaches this point only when it has no
  // name.
  auto suite = make_element<TestSuite>();
  _relvo->set_testsuite(suite);
  suite->set_archivefile(args.at("archivefile"));
  // jobid takes the same value as name: a suite named "nightly" gets the job id "nightly".
  suite->initinfo()->set_args(Mapping{{"name", args.at("name")},
                                      {"jobid", args.at("name")},
                                      {"submitter", args.at("submitter")},
                                      {"user", args.at("user")}});
  // The suite is started and pushed as the caller's first context; no log file is opened for it.
  _open(c, suite, {.start = true});
  return Value();
}

Value Conductor::stop_testsuite(const Mapping& args) {
  const Caller c = _caller(args);
  if (!is_kind(c.cur, CtxKind::TestSuite))
    return _refuse(RefusalKind::InvalidStopRequest, c, CtxKind::TestSuite);
  // The suite leaves the stack before it stops.
  _pop_context(c.host, c.pid);
  // c.cur still holds the suite captured before the pop, so the stop reaches it although it is no
  // longer on the stack. No log file is closed for a suite.
  c.cur->stop();
  return Value();
}

// ---------------------------------------------------------------- batch run

Value Conductor::start_batchrun(const Mapping& args) {
  const Caller c = _caller(args);
  // A null current context also fails the cast, so a caller with nothing open is refused here too.
  auto suite = std::dynamic_pointer_cast<TestSuite>(c.cur);
  if (!suite) return _refuse(RefusalKind::InvalidStartRequest, c, CtxKind::BatchRun);
  // The batch run already exists inside the suite; this request only starts it and makes it
  // current.
  auto batchrun = suite->batchrun();
  // A suite has one batch run, started once: a second start changes nothing.
  if (batchrun->isstarted()) return Value();
  // The batch run is pushed on top of the suite, which stays beneath it until stop_batchrun pops
  // it.
  _open(c, batchrun, {.start = true});
  return Value();
}

Value Conductor::stop_batchrun(const Mapping& args) {
  const Caller c = _caller(args);
  // Only a batch run that is the caller's top context can be stopped; one that lies under an open
  // test script is refused.
  auto batchrun = std::dynamic_pointer_cast<BatchRun>(c.cur);
  if (!batchrun) return _refuse(RefusalKind::InvalidStopRequest, c, CtxKind::BatchRun);
  // The weight divides by the number of tasks: anything but a number (none
  // included) is refused here, before the batch run is stopped, so it stays
  // open and current. A weight that is no finite number is not stored.
  if (std::optional<double> weight = batchrun->stop_weight(args))
    _relvo->testsuite()->summary()->set_weight(*weight);
  // Like the suite, the batch run leaves the stack before it stops.
  _pop_context(c.host, c.pid);
  // As with the suite, the stop acts through the pointer taken before the pop.
  batchrun->stop();
  return Value();
}

// ---------------------------------------------------------------- test script

Value Conductor::start_testscript(const Mapping& args) {
  const Caller c = _caller(args);
  // Test scripts open only directly above the batch run, so a caller cannot nest one test script
  // inside another.
  auto batchrun = std::dynamic_pointer_cast<BatchRun>(c.cur);
  if (!batchrun) return _refuse(RefusalKind::InvalidStartRequest, c, CtxKind::TestScript);
  // find yields null when logging was not given, and that selects SingleFile.
  const Value* logging = args.find("logging");
  // "filepertestcase" (exactly) asks for one log file per testcase.
  LoggingMode mode = logging && logging->is_text() && logging->as_text() == "filepertestcase"
                         ? LoggingMode::MultiFile
                         : LoggingMode::SingleFile;
  // The log file path goes to the constructor. A value "FilePerTestcase" differs from
  // "filepertestcase" in case and so gives SingleFile.
  auto script = make_element<TestScript>(request_logfile(args), mode);
  // The script is registered in the batch run under its taskid before it becomes current; per the
  // request table, a missing taskid arrives as the empty text.
  batchrun->add_testscript(script, args.get("taskid"));
  // Opened with the default Opening, since the log file already went to the constructor.
  _open(c, script, {});
  return Value();
}

// A script closes without a result and without a log file being closed here.
Value Conductor::stop_testscript(const Mapping& args) { return _stop_leaf(args, CtxKind::TestScript); }

// ---------------------------------------------------------------- testcase and subtest

Value Conductor::start_testcase(const Mapping& given) {
  const Caller c = _caller(given);
  auto script = std::dynamic_pointer_cast<TestScript>(c.cur);
  if (!script) return _refuse(RefusalKind::InvalidStartRequest, c, CtxKind::Trial);
  // A copy, because a missing name is filled in before the values are stored.
  Mapping args = given;
  const Value tcid = args.at("tcid");
  // The lookup uses tcid alone, before name is defaulted, so an existing testcase is found
  // whatever name is sent.
  auto existing = script->get_testcase(tcid);
  // A testcase started with tcid "tc7" and no name is stored with the name "tc7".
  if (!args.contains("name")) args.set("name", tcid);
  if (existing) {
    // The existing testcase takes the new values, name included, and the start is then refused as
    // a duplicate that carries the tcid. Nothing is pushed, so the caller stays in its test
    // script.
    existing->set_args(args);
    return _refuse(RefusalKind::DuplicateId, c, CtxKind::Trial, tcid);
  }
  // add_testcase returns the new testcase, which is opened with its own log file taken from
  // logfilepath.
  _open(c, script->add_testcase(args), {.logfile = request_logfile(args)});
  return Value();
}

Value Conductor::start_subtest(const Mapping& given) {
  const Caller c = _caller(given);
  // Subtests open only when a testcase is the caller's current context.
  auto testcase = std::dynamic_pointer_cast<Trial>(c.cur);
  if (!testcase) return _refuse(RefusalKind::InvalidStartRequest, c, CtxKind::Probe);
  Mapping args = given;
  const Value subtcid = args.at("subtcid");
  // As for testcases, the lookup uses subtcid alone, before name is defaulted.
  auto existing = testcase->get_subtest(subtcid);
  if (!args.contains("name")) args.set("name", subtcid);
  if (existing) {
    existing->set_args(args);
    // A repeated subtest is only reported, in both modes.
    _error_msg(RefusalKind::DuplicateId, true, c.host, c.pid,
               {.received_ctx = CtxKind::Probe, .id = subtcid});
    // Unlike a repeated testcase, a repeated subtest answers nil. Nothing is pushed, so the
    // testcase stays current.
    return Value();
  }
  _open(c, testcase->add_subtest(args), {.logfile = request_logfile(args)});
  return Value();
}

// A testcase or subtest stop: result first, then the clock and the log slice,
// then the caller's own stack.
Value Conductor::stop_testcase(const Mapping& args) { return _stop_with_result(args, CtxKind::Trial); }
Value Conductor::stop_subtest(const Mapping& args) { return _stop_with_result(args, CtxKind::Probe); }

// ---------------------------------------------------------------- request table

void Conductor::add_context_requests(RequestTable& table) {
  using Need = KeyHelp::Need;
  // One row set serves every request that carries only the caller's identity: the stops of the
  // suite, the batch run, the script, the testcase and the subtest.
  const ArgsDef& identity = identity_rows();
  // The keys of a testcase's or subtest's init information, which its start
  // hands on, besides the keys of its own rows.
  std::vector<KeyHelp> test_keys = help::initinfo_keys();
  // test_keys becomes the tail of the key help of both start_testcase and start_subtest.
  test_keys.push_back(help::extra());
  test_keys.push_back({"module", "text", Need::Optional});
  // The lambda reads the values by position, so the order of the four names here must stay the
  // order of register_client's parameters.
  table.add(
      ValuesRequest{"register_client",
                    [](Conductor& c, const List& v) { return c.register_client(v[0], v[1], v[2], v[3]); },
                    Wrap::LogIt,
                    "Registers the calling process under its parent process.",
                    {"clienthost", "pid", "parenthost", "parentpid"}},
      {.details = "The values are stored and compared as they come: send the host and the process id as "
                  "texts, and every later request must name the client with the same two texts (a pid "
                  "sent as a number is another client, so requests naming it by text get fault 108). "
                  "The first registration makes the root client of the tree, whatever parent it names; "
                  "there is only one root, so every later registration must name a registered parent, "
                  "else fault 106 (whose fixed text says the parent is not registered). Registering a "
                  "client again changes nothing.",
       .context = "none; the first request of every client",
       .answers = "nil; fault 106 for a parent that is not registered",
       .keys = {{"clienthost", "text", Need::Mandatory, "the host of the registering process, 1,024 bytes at most"},
                {"pid", "text", Need::Mandatory, "its process id, as text, 64 bytes at most"},
                {"parenthost", "text", Need::Mandatory,
                 "the host of the process that started it, 1,024 bytes at most; not read for the first "
                 "client"},
                {"parentpid", "text", Need::Mandatory, "that process's id, as it registered it, 64 bytes at most"}}});
  // Also positional: v[0] is the host and v[1] the pid, as stop_client takes them.
  table.add(ValuesRequest{"stop_client",
                          [](Conductor& c, const List& v) { return c.stop_client(v[0], v[1]); },
                          Wrap::None,
                          "Closes the open contexts of a client and its descendants and terminates them.",
                          {"clienthost", "pid"}},
            {.details = "Each context is closed through the stop request of its kind, deepest first; "
                        "afterwards every request naming one of these clients gets fault 108, also after "
                        "registering again.",
             .answers = "nil; fault 108 for a client that is not registered",
             .keys = {{"clienthost", "text", Need::Mandatory, "the client's host, as it registered"},
                      {"pid", "text", Need::Mandatory, "the client's process id, as it registered"}}});
  // In each row the number marks whether the value must be given: 1 for required, 0 for optional,
  // as the taskid row of start_testscript shows.
  table.add(MappingRequest{"start_testsuite",
                           &Conductor::start_testsuite,
                           Wrap::LogIt,
                           "Opens the test suite.",
                           {{"name", 1, Kind::Text},
                            {"submitter", 1, Kind::Text},
                            {"user", 1, Kind::Text},
                            {"archivefile", 1, Kind::Text},
                            {"pid", 1, Kind::Text},
                            {"clienthost", 1, Kind::Text}}},
            {.context = "none: neither the caller nor its ancestors have an open context; refused "
                        "otherwise, and also when the server's test suite was started before",
             .answers = "nil",
             .keys = {{.name = "name", .note = "the suite's name, also its job id"},
                      {.name = "submitter", .note = "who submitted the job"},
                      {.name = "user", .note = "who runs it"},
                      {.name = "archivefile", .note = "where the job's logs are archived"}}});
  // Stop requests carry only the identity rows.
  table.add(MappingRequest{"stop_testsuite", &Conductor::stop_testsuite, Wrap::LogIt,
                           "Closes the test suite.", identity},
            {.context = "the test suite; refused in any other", .answers = "nil"});
  table.add(MappingRequest{"start_batchrun", &Conductor::start_batchrun, Wrap::LogIt, "Opens the batch run.",
                           identity},
            {.context = "the test suite; refused in any other. The suite has one batch run: a second "
                        "start changes nothing",
             .answers = "nil"});
  // There are no rows, and stop_open_contexts ignores its mapping.
  table.add(MappingRequest{"stop_open_contexts", &Conductor::stop_open_contexts, Wrap::None,
                           "Closes the contexts that descendants of the root client left open."},
            {.details = "Each is closed through the stop request of its kind with the result errored "
                        "(mode auto) where it takes one; the root client's own contexts stay open.",
             .context = "any",
             .answers = "nil"});
  // num_tasks is no row; stop_weight looks for it in the mapping handed to stop_batchrun.
  table.add(MappingRequest{"stop_batchrun", &Conductor::stop_batchrun, Wrap::LogIt,
                           "Closes the batch run; a given num_tasks sets the suite's weight.", identity},
            {.context = "the batch run; refused in any other",
             .answers = "nil",
             .keys = {{"num_tasks", "integer or real number", Need::Optional,
                       "the job's number of tasks: the weight is test scripts / num_tasks"}}});
  // A missing taskid or logging counts as the empty text.
  table.add(MappingRequest{"start_testscript",
                           &Conductor::start_testscript,
                           Wrap::LogIt,
                           "Opens a test script.",
                           {{"pid", 1, Kind::Text},
                            {"clienthost", 1, Kind::Text},
                            {"logfilepath", 1, Kind::Text},
                            {"taskid", 0, Kind::Text},
                            {"logging", 0, Kind::Text}}},
            {.context = "the batch run; refused in any other",
             .answers = "nil",
             .keys = {{.name = "logfilepath", .note = "the test script's log file"},
                      {.name = "taskid", .note = "its task id; \"\" when not given"},
                      {.name = "logging", .note = "filepertestcase: one log file per testcase"}}});
  table.add(MappingRequest{"stop_testscript", &Conductor::stop_testscript, Wrap::LogIt,
                           "Closes a test script.", identity},
            {.context = "a test script; refused in any other", .answers = "nil"});
  // xref and id are the only rows of kind Mapping; every other value is text.
  table.add(MappingRequest{"start_testcase",
                           &Conductor::start_testcase,
                           Wrap::LogIt,
                           "Opens a testcase.",
                           {{"tcid", 1, Kind::Text},
                            {"logfilepath", 1, Kind::Text},
                            {"pid", 1, Kind::Text},
                            {"clienthost", 1, Kind::Text},
                            {"variance", 0, Kind::Text},
                            {"name", 0, Kind::Text},
                            {"xref", 0, Kind::Mapping},
                            {"id", 0, Kind::Mapping},
                            {"description", 0, Kind::Text}}},
            {.context = "a test script; refused in any other. A tcid that the test script holds "
                        "already updates that testcase with the other values and is refused as a "
                        "duplicate",
             .answers = "nil",
             .keys = [&] {
               // The testcase's own keys come first, followed by the shared init-information keys.
               std::vector<KeyHelp> keys{{.name = "tcid", .note = "the testcase's id"},
                                         {.name = "logfilepath", .note = "its log file"},
                                         {.name = "name", .note = "tcid when not given"}};
               keys.insert(keys.end(), test_keys.begin(), test_keys.end());
               return keys;
             }()});
  // result is no row here either; _stop_with_result sets it only when the mapping handed on
  // contains it.
  table.add(MappingRequest{"stop_testcase", &Conductor::stop_testcase, Wrap::LogIt,
                           "Closes a testcase; a given result is set first.", identity},
            {.context = "a testcase; refused in any other",
             .answers = "nil",
             .keys = {help::result(Need::Optional, "set first, as set_result sets it")}});
  // Besides the testcase's rows, a subtest also takes module and path.
  table.add(MappingRequest{"start_subtest",
                           &Conductor::start_subtest,
                           Wrap::LogIt,
                           "Opens a subtest.",
                           {{"subtcid", 1, Kind::Text},
                            {"pid", 1, Kind::Text},
                            {"clienthost", 1, Kind::Text},
                            {"logfilepath", 1, Kind::Text},
                            {"variance", 0, Kind::Text},
                            {"name", 0, Kind::Text},
                            {"xref", 0, Kind::Mapping},
                            {"id", 0, Kind::Mapping},
                            {"module", 0, Kind::Text},
                            {"description", 0, Kind::Text},
                            {"path", 0, Kind::Text}}},
            {.context = "a testcase; refused in any other. A subtcid that the testcase holds already "
                        "updates that subtest with the other values (only a warning is logged)",
             .answers = "nil",
             .keys = [&] {
               std::vector<KeyHelp> keys{{.name = "subtcid", .note = "the subtest's id"},
                                         {.name = "logfilepath", .note = "its log file"},
                                         {.name = "name", .note = "subtcid when not given"}};
               keys.insert(keys.end(), test_keys.begin(), test_keys.end());
               return keys;
             }()});
  // Has the same shape as stop_testcase and resolves to _stop_with_result with the subtest kind.
  table.add(MappingRequest{"stop_subtest", &Conductor::stop_subtest, Wrap::LogIt,
                           "Closes a subtest; a given result is set first.", identity},
            {.context = "a subtest; refused in any other",
             .answers = "nil",
             .keys = {help::result(Need::Optional, "set first, as set_result sets it")}});
  // The lambda ignores its list, because the stack size depends on no value sent.
  table.add(ValuesRequest{"get_stack_size",
                          [](Conductor& c, const List&) { return c.get_stack_size(); },
                          Wrap::None,
                          "The number of open contexts of all clients.",
                          {""},
                          "i:S"},
            {.answers = "an integer"});
}

}  // namespace relvo
