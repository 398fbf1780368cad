// Construction and modes of the Conductor, its request table and the frame's
// own requests.
#include "conductor/conductor.hpp"

#include <filesystem>
#include <iostream>

#include "conductor/log_it.hpp"
#include "toplevel/relvo_apex.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

// ---- request table ----------------------------------------------------------

void Conductor::RequestTable::add(std::string name, Request fn, Wrap wrap, std::string help,
                                  std::string signature) {
  if (name.empty() || name.front() == '_') throw std::logic_error("request name not offerable: " + name);
  if (find(name)) throw std::logic_error("request added twice: " + name);
  entries_.push_back({std::move(name), fn, wrap, std::move(help), std::move(signature)});
}

const Conductor::RequestEntry* Conductor::RequestTable::find(std::string_view name) const {
  for (const auto& e : entries_)
    if (e.name == name) return &e;
  return nullptr;
}

void Conductor::register_requests(RequestTable& table) {
  add_frame_requests(table);
  add_context_requests(table);
  add_handler_requests(table);
  add_result_requests(table);
}

void Conductor::add_frame_requests(RequestTable& table) {
  table.add("set_mode", &Conductor::set_mode, Wrap::None,
            "Switch request checking of the whole server: {'mode': 'strict' | 'lenient'}.", "n:S");
  table.add("test_connection", &Conductor::test_connection, Wrap::None,
            "Answer true: the server is up.", "b:");
}

const Conductor::RequestTable& Conductor::requests() {
  static const RequestTable table = [] {
    RequestTable t;
    register_requests(t);
    return t;
  }();
  return table;
}

Value Conductor::run_request(const RequestEntry& entry, const List& params) {
  if (entry.wrap == Wrap::LogIt) return log_it(*_log, entry.name, params, [&] { return entry.fn(*this, params); });
  return entry.fn(*this, params);
}

Value Conductor::call(std::string_view name, const List& params) {
  const RequestEntry* entry = requests().find(name);
  if (!entry) throw RequestArgumentError("no request named '" + std::string(name) + "'");
  return run_request(*entry, params);
}

const Mapping& Conductor::request_mapping(const List& params, std::string_view request) {
  if (params.size() != 1)
    throw RequestArgumentError(std::string(request) + "() takes exactly one argument, a mapping (" +
                               std::to_string(params.size()) + " given)");
  if (!params.front().is_mapping())
    throw RequestArgumentError(std::string(request) + "() takes a mapping, not " + type_name(params.front()));
  return params.front().as_mapping();
}

// ---- construction -------------------------------------------------------------

Conductor::Conductor(std::string logsdir, std::string logfilename, bool verbose, std::string hostname,
                     std::int32_t port)
    : _clients(verbose) {
  if (verbose) {
    std::string stars(80, '*');
    std::cout << stars << '\n' << "Starting Conductor..." << '\n' << stars << std::endl;
  }
  _relvo = std::make_shared<Relvo>();  // the document root, with a fresh test suite
  _logsdir = std::move(logsdir);
  _logfilename = std::move(logfilename);
  _logfile = (std::filesystem::path(_logsdir) / _logfilename).string();
  {
    std::filesystem::path dir(_logsdir);
    if (!std::filesystem::exists(std::filesystem::symlink_status(dir)))
      std::filesystem::create_directories(dir);
  }
  _log = &Logger::get("oxbench.relvo.conductor");
  Logger& report = Logger::get("oxbench.relvo");
  report.add_handler(std::make_shared<FileLogHandler>(_logfile));
  report.set_propagate(false);
  report.set_level(LogLevel::Debug);
  _log->info("Conductor logger initialized");
  _port(port);
  _hostname = std::move(hostname);
  _unittest = false;
  _strictness = Mode::Strict;
  _svr_process.reset();
  _hierarchy = {"", "TestSuite", "BatchRun", "TestScript", "Trial", "Probe", "Stanza", "Clause"};
  _error_msgs = Mapping{
      {"invalid_stop_request", "INVALID_STOP_REQUEST. Received stop request for %s in a %s context."},
      {"invalid_start_request", "INVALID_START_REQUEST. Cannot start %s context inside %s."},
      {"duplicate_id",
       "DUPLICATE_ID. A %s with ID %s already exists in %s. Attributes of the existing one will be updated."},
      {"no_initinfo", "NO_INITINFO. The current context %s does not have initinfo section."},
      {"no_runinfo", "NO_RUNINFO. The current context %s does not have runinfo section."},
      {"duplicate_infrahandler",
       "DUPLICATE_INFRAHANDLER. A(n) %s InfraHandlerSection named '%s' already exists in %s. "},
      {"invalid_operation", "INVALID_OPERATION. Cannot '%s' in %s."},
  };
}

std::int32_t Conductor::_port() const { return _port_integer->load(); }

void Conductor::_port(std::int32_t value) {
  if (!_port_integer) _port_integer = std::make_unique<SharedPortInteger>(0);
  _port_integer->store(value);
}

// ---- frame requests -------------------------------------------------------------

Value Conductor::set_mode(const List& params) {
  const Mapping& args = request_mapping(params, "set_mode");
  ParamGuard::validate({{"mode", "m", Kind::Text}}, args);
  std::string mode = args.at("mode").as_text();
  for (char& c : mode)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  _strictness = mode == "lenient" ? Mode::Lenient : Mode::Strict;
  return Value();
}

Value Conductor::test_connection(const List& params) {
  if (!params.empty())
    throw RequestArgumentError("test_connection() takes no arguments (" + std::to_string(params.size()) +
                               " given)");
  return Value(true);
}

}  // namespace relvo
