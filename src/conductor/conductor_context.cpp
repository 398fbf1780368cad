// The context stacks of the clients, and the requests that open and close the
// test suite, its batch run, the test scripts, testcases and subtests.
//
// Every request runs in the same order: validate the named values, find the
// caller's current context, check its kind (refusing through
// _handle_invalid_request), and only then change the element tree and the
// caller's stack.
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
  return _clients.get_client_ctx(clienthost, pid);
}

void Conductor::_push_context(const DocNodePtr& ctx, const Value& clienthost, const Value& pid) {
  _clients.push_client_ctx(clienthost, pid, ctx);
}

DocNodePtr Conductor::_pop_context(const Value& clienthost, const Value& pid) {
  return _clients.pop_client_ctx(clienthost, pid);
}

// ---------------------------------------------------------------- shared steps

Conductor::Caller Conductor::_caller(const Mapping& args) {
  return _caller(request_host(args), request_pid(args));
}

Conductor::Caller Conductor::_caller(const Value& clienthost, const Value& pid) {
  return Caller{clienthost, pid, _get_current_context(clienthost, pid)};
}

Value Conductor::_refuse(std::string_view request_type, const Caller& c, CtxRef received,
                         std::optional<Value> id) {
  return _handle_invalid_request(request_type, {.cur_ctx = c.cur,
                                                .received_ctx = std::move(received),
                                                .clienthost = c.host,
                                                .pid = c.pid,
                                                .id = std::move(id)});
}

void Conductor::_open_in_current(const Caller& c, const DocNodePtr& child, const Mapping& args) {
  child->start_logfile(request_logfile(args));
  child->set_parent(c.cur);
  _push_context(child, c.host, c.pid);
}

void Conductor::_close_current(const Caller& c, bool with_logfile) {
  c.cur->stop();
  if (with_logfile) c.cur->stop_logfile();
  _pop_context(c.host, c.pid);
}

Value Conductor::_stop_with_result(const Mapping& args, CtxKind kind) {
  const Caller c = _caller(args);
  if (!is_kind(c.cur, kind)) return _refuse("invalid_stop_request", c, kind);
  if (args.contains("result")) call("set_result", List{Value(args)});
  _close_current(c, true);
  return Value();
}

Value Conductor::_stop_leaf(const Mapping& args, CtxKind kind) {
  const Caller c = _caller(args);
  if (!is_kind(c.cur, kind)) return _refuse("invalid_stop_request", c, kind);
  _close_current(c, false);
  return Value();
}

Value Conductor::get_stack_size(const List& params) {
  if (params.size() != 1)
    throw RequestArgumentError("get_stack_size takes 1 value, " + std::to_string(params.size()) + " given");
  return Value(_clients.get_num_ctxs());
}

// ---------------------------------------------------------------- test suite

Value Conductor::start_testsuite(const List& params) {
  Mapping args = request_mapping(params, "start_testsuite");
  ParamGuard::validate({{"name", 1, Kind::Text},
                        {"submitter", 1, Kind::Text},
                        {"user", 1, Kind::Text},
                        {"archivefile", 1, Kind::Text},
                        {"pid", 1, Kind::Text},
                        {"clienthost", 1, Kind::Text}},
                       args);
  const Caller c = _caller(args);
  if (c.cur) return _refuse("invalid_start_request", c, CtxKind::TestSuite);
  // A suite that carries a name was started by a launcher: it is never replaced.
  if (_relvo->testsuite()->initinfo()->get("name").truthy())
    return _handle_invalid_request("invalid_operation", {.cur_ctx = CtxRef(),
                                                         .clienthost = c.host,
                                                         .pid = c.pid,
                                                         .operation = " start testsuite already exists"});
  auto suite = std::make_shared<TestSuite>();
  _relvo->set_testsuite(suite);
  suite->set_archivefile(args.at("archivefile"));
  suite->start();
  suite->initinfo()->set_args(Mapping{{"name", args.at("name")},
                                      {"jobid", args.at("name")},
                                      {"submitter", args.at("submitter")},
                                      {"user", args.at("user")}});
  _push_context(suite, c.host, c.pid);
  return Value();
}

Value Conductor::stop_testsuite(const List& params) {
  Mapping args = request_mapping(params, "stop_testsuite");
  ParamGuard::validate(identity_rows(), args);
  const Caller c = _caller(args);
  if (!is_kind(c.cur, CtxKind::TestSuite)) return _refuse("invalid_stop_request", c, CtxKind::TestSuite);
  // The suite leaves the stack before it stops.
  _pop_context(c.host, c.pid);
  c.cur->stop();
  return Value();
}

// ---------------------------------------------------------------- batch run

Value Conductor::start_batchrun(const List& params) {
  Mapping args = request_mapping(params, "start_batchrun");
  ParamGuard::validate(identity_rows(), args);
  const Caller c = _caller(args);
  auto suite = std::dynamic_pointer_cast<TestSuite>(c.cur);
  if (!suite) return _refuse("invalid_start_request", c, CtxKind::BatchRun);
  auto batchrun = suite->batchrun();
  // A suite has one batch run, started once: a second start changes nothing.
  if (batchrun->isstarted()) return Value();
  batchrun->set_parent(suite);
  batchrun->start();
  _push_context(batchrun, c.host, c.pid);
  return Value();
}

Value Conductor::stop_batchrun(const List& params) {
  Mapping args = request_mapping(params, "stop_batchrun");
  ParamGuard::validate(identity_rows(), args);
  // The weight divides by the number of tasks: anything but a number (none
  // included) is refused here, before the batch run is stopped, so it stays
  // open and current.
  BatchRun::check_stop_args(args);
  const Caller c = _caller(args);
  auto batchrun = std::dynamic_pointer_cast<BatchRun>(c.cur);
  if (!batchrun) return _refuse("invalid_stop_request", c, CtxKind::BatchRun);
  if (std::optional<double> weight = batchrun->stop_weight(args))
    _relvo->testsuite()->summary()->set_weight(*weight);
  // Like the suite, the batch run leaves the stack before it stops.
  _pop_context(c.host, c.pid);
  batchrun->stop();
  return Value();
}

// ---------------------------------------------------------------- test script

Value Conductor::start_testscript(const List& params) {
  Mapping args = request_mapping(params, "start_testscript");
  if (!args.contains("taskid")) args.set("taskid", "");
  if (!args.contains("logging")) args.set("logging", "");
  ParamGuard::validate({{"pid", 1, Kind::Text},
                        {"clienthost", 1, Kind::Text},
                        {"logfilepath", 1, Kind::Text},
                        {"taskid", 1, Kind::Text},
                        {"logging", 0, Kind::Text}},
                       args);
  const Caller c = _caller(args);
  auto batchrun = std::dynamic_pointer_cast<BatchRun>(c.cur);
  if (!batchrun) return _refuse("invalid_start_request", c, CtxKind::TestScript);
  const Value& logging = args.at("logging");
  // "filepertestcase" (exactly) asks for one log file per testcase.
  LoggingMode mode = logging.is_text() && logging.as_text() == "filepertestcase" ? LoggingMode::MultiFile
                                                                                 : LoggingMode::SingleFile;
  auto script = std::make_shared<TestScript>(request_logfile(args), mode);
  batchrun->add_testscript(script, args.at("taskid"));
  _push_context(script, c.host, c.pid);
  script->set_parent(batchrun);
  return Value();
}

Value Conductor::stop_testscript(const List& params) {
  Mapping args = request_mapping(params, "stop_testscript");
  ParamGuard::validate(identity_rows(), args);
  return _stop_leaf(args, CtxKind::TestScript);
}

// ---------------------------------------------------------------- testcase and subtest

Value Conductor::start_testcase(const List& params) {
  Mapping args = request_mapping(params, "start_testcase");
  ParamGuard::validate({{"tcid", 1, Kind::Text},
                        {"logfilepath", 1, Kind::Text},
                        {"pid", 1, Kind::Text},
                        {"clienthost", 1, Kind::Text},
                        {"variance", 0, Kind::Text},
                        {"name", 0, Kind::Text},
                        {"xref", 0, Kind::Mapping},
                        {"id", 0, Kind::Mapping},
                        {"description", 0, Kind::Text}},
                       args);
  const Caller c = _caller(args);
  auto script = std::dynamic_pointer_cast<TestScript>(c.cur);
  if (!script) return _refuse("invalid_start_request", c, CtxKind::Trial);
  const Value tcid = args.at("tcid");
  auto existing = script->get_testcase(tcid);
  if (!args.contains("name")) args.set("name", tcid);
  if (existing) {
    existing->set_args(args);
    return _refuse("duplicate_id", c, CtxKind::Trial, tcid);
  }
  _open_in_current(c, script->add_testcase(args), args);
  return Value();
}

Value Conductor::start_subtest(const List& params) {
  Mapping args = request_mapping(params, "start_subtest");
  ParamGuard::validate({{"subtcid", 1, Kind::Text},
                        {"pid", 1, Kind::Text},
                        {"clienthost", 1, Kind::Text},
                        {"logfilepath", 1, Kind::Text},
                        {"variance", 0, Kind::Text},
                        {"name", 0, Kind::Text},
                        {"xref", 0, Kind::Mapping},
                        {"id", 0, Kind::Mapping},
                        {"module", 0, Kind::Text},
                        {"description", 0, Kind::Text},
                        {"path", 0, Kind::Text}},
                       args);
  const Caller c = _caller(args);
  auto testcase = std::dynamic_pointer_cast<Trial>(c.cur);
  if (!testcase) return _refuse("invalid_start_request", c, CtxKind::Probe);
  const Value subtcid = args.at("subtcid");
  auto existing = testcase->get_subtest(subtcid);
  if (!args.contains("name")) args.set("name", subtcid);
  if (existing) {
    existing->set_args(args);
    // A repeated subtest is only reported, in both modes.
    _error_msg("duplicate_id", true, c.host, c.pid, {.received_ctx = CtxKind::Probe, .id = subtcid});
    return Value();
  }
  _open_in_current(c, testcase->add_subtest(args), args);
  return Value();
}

// A testcase or subtest stop: result first, then the clock and the log slice,
// then the caller's own stack.
Value Conductor::stop_testcase(const List& params) {
  const Mapping& args = request_mapping(params, "stop_testcase");
  ParamGuard::validate(identity_rows(), args);
  return _stop_with_result(args, CtxKind::Trial);
}
Value Conductor::stop_subtest(const List& params) {
  const Mapping& args = request_mapping(params, "stop_subtest");
  ParamGuard::validate(identity_rows(), args);
  return _stop_with_result(args, CtxKind::Probe);
}

// ---------------------------------------------------------------- request table

void Conductor::add_context_requests(RequestTable& table) {
  table.add("register_client", &Conductor::register_client, Wrap::LogIt,
            "Registers the calling process (clienthost, pid) under its parent (parenthost, parentpid).");
  table.add("stop_client", &Conductor::stop_client, Wrap::None,
            "Closes the open contexts of a client and its descendants and terminates them.");
  table.add("start_testsuite", &Conductor::start_testsuite, Wrap::LogIt, "Opens the test suite.", "n:S");
  table.add("stop_testsuite", &Conductor::stop_testsuite, Wrap::LogIt, "Closes the test suite.", "n:S");
  table.add("start_batchrun", &Conductor::start_batchrun, Wrap::LogIt, "Opens the batch run.", "n:S");
  table.add("stop_open_contexts", &Conductor::stop_open_contexts, Wrap::None,
            "Closes the contexts that descendants of the root client left open.", "n:S");
  table.add("stop_batchrun", &Conductor::stop_batchrun, Wrap::LogIt, "Closes the batch run.", "n:S");
  table.add("start_testscript", &Conductor::start_testscript, Wrap::LogIt, "Opens a test script.", "n:S");
  table.add("stop_testscript", &Conductor::stop_testscript, Wrap::LogIt, "Closes a test script.", "n:S");
  table.add("start_testcase", &Conductor::start_testcase, Wrap::LogIt, "Opens a testcase.", "n:S");
  table.add("stop_testcase", &Conductor::stop_testcase, Wrap::LogIt, "Closes a testcase.", "n:S");
  table.add("start_stride", &Conductor::start_stride, Wrap::LogIt, "Opens a step.", "n:S");
  table.add("stop_stride", &Conductor::stop_stride, Wrap::LogIt, "Closes a step.", "n:S");
  table.add("start_subtest", &Conductor::start_subtest, Wrap::LogIt, "Opens a subtest.", "n:S");
  table.add("stop_subtest", &Conductor::stop_subtest, Wrap::LogIt, "Closes a subtest.", "n:S");
  table.add("start_stanza", &Conductor::start_stanza, Wrap::LogIt, "Opens a section.", "n:S");
  table.add("stop_stanza", &Conductor::stop_stanza, Wrap::LogIt, "Closes a section.", "n:S");
  table.add("stop_commonsetup", &Conductor::stop_commonsetup, Wrap::LogIt, "Closes the common setup.", "n:S");
  table.add("stop_commonmodify", &Conductor::stop_commonmodify, Wrap::LogIt, "Closes the common modify.",
            "n:S");
  table.add("stop_commonverify", &Conductor::stop_commonverify, Wrap::LogIt, "Closes the common verify.",
            "n:S");
  table.add("stop_commoncleanup", &Conductor::stop_commoncleanup, Wrap::LogIt, "Closes the common cleanup.",
            "n:S");
  table.add("stop_clause", &Conductor::stop_clause, Wrap::LogIt, "Closes a common subsection.", "n:S");
  table.add("get_stack_size", &Conductor::get_stack_size, Wrap::None,
            "The number of open contexts of all clients.", "i:S");
}

}  // namespace relvo
