// The server process of the Conductor: start (fork and wait for the port),
// serve (the XML-RPC endpoint and its loop, in the child), stop, and the exit
// of an orphaned server.
#include <cxxabi.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xmlrpc-c/base.h>
#include <xmlrpc-c/registry.hpp>
#include <xmlrpc-c/xml.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "conductor/conductor.hpp"
#include "conductor/http_endpoint.hpp"
#include "conductor/log_it.hpp"
#include "conductor/orphan_check.hpp"
#include "conductor/xml_call_guard.hpp"
#include "core/xmlrpc_value.hpp"
#include "exceptions/aux_faults.hpp"
#include "exceptions/fault_catalog.hpp"

namespace relvo {

namespace {

constexpr int kStartAttempts = 30;
constexpr xmlrpc_c::fault::code_t kGenericFaultCode = static_cast<xmlrpc_c::fault::code_t>(1);
// The XML-RPC layer's own code for a call it cannot parse.
constexpr xmlrpc_c::fault::code_t kRefusedCallFaultCode = xmlrpc_c::fault::CODE_PARSE;

// ---- daemon children: a normal exit of the controller stops them -----------

std::vector<pid_t>& daemon_children() {
  static auto* children = new std::vector<pid_t>();  // never destroyed: used at exit
  return *children;
}

void stop_daemon_children() {
  for (pid_t child : daemon_children()) {
    kill(child, SIGTERM);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  daemon_children().clear();
}

void add_daemon_child(pid_t child) {
  static const bool registered = [] {
    std::atexit(stop_daemon_children);
    return true;
  }();
  (void)registered;
  daemon_children().push_back(child);
}

void remove_daemon_child(pid_t child) {
  auto& v = daemon_children();
  std::erase(v, child);
}

// Waits for the child's end; retries when a signal interrupts the wait.
void reap(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
}

std::string class_name_of(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && plain ? plain : mangled;
  std::free(plain);
  auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

// One offered request as an xmlrpc-c method: converts the parameters, runs
// the request through its wrapping and turns every failure into a fault.
class RequestMethod : public xmlrpc_c::method {
 public:
  RequestMethod(Conductor& conductor, const Conductor::RequestEntry& entry)
      : conductor_(conductor), entry_(entry) {
    _signature = entry.signature.empty() ? "?" : entry.signature;  // "?": not stated
    _help = entry.help;
  }

  void execute(const xmlrpc_c::paramList& call_params, xmlrpc_c::value* result) override {
    try {
      List params;
      params.reserve(call_params.size());
      for (unsigned i = 0; i < call_params.size(); ++i) params.push_back(from_xmlrpc(call_params[i]));
      Value r = conductor_.run_request(entry_, params);
      xmlrpc_c::value answer = to_xmlrpc(r);
      *result = answer;
    } catch (const RelvoError& e) {
      throw to_xmlrpc_fault(e);
    } catch (const xmlrpc_c::fault&) {
      throw;
    } catch (const ValidationError& e) {
      throw xmlrpc_c::fault(e.str(), kGenericFaultCode);
    } catch (const std::exception& e) {
      throw xmlrpc_c::fault(class_name_of(e) + ": " + e.what(), kGenericFaultCode);
    } catch (...) {
      throw xmlrpc_c::fault("unknown error", kGenericFaultCode);
    }
  }

 private:
  Conductor& conductor_;
  Conductor::RequestEntry entry_;
};

}  // namespace

std::unique_ptr<xmlrpc_c::registry> Conductor::make_registry(const RequestTable& table) {
  auto registry = std::make_unique<xmlrpc_c::registry>();
  for (const RequestEntry& entry : table.entries())
    registry->addMethod(entry.name, xmlrpc_c::methodPtr(new RequestMethod(*this, entry)));
  return registry;
}

// ---- controlling process ------------------------------------------------------

Conductor::ServerTriple Conductor::start_server() {
  if (_isserverstarted) {
    _log->warning("Server has already been started with pid {}.",
                  _serverpid ? std::to_string(*_serverpid) : std::string("None"));
    return {_serverpid.value_or(0), _port(), _hostname};
  }
  _isserverstarted = true;
  // The integer may hold a port given to the constructor or the port of a
  // server stopped before: only a port published by this child may end the wait.
  _port(0);
  _controller_pid = getpid();
  _svr_reaped = false;
  Logger::flush_all();
  std::cout.flush();
  pid_t child = fork();
  if (child < 0) {
    int err = errno;
    _isserverstarted = false;
    throw std::system_error(err, std::generic_category(), "fork of the Relvo server");
  }
  if (child == 0) {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    daemon_children().clear();  // the controller's other children are not ours to stop
    int status = 0;
    try {
      run_server();
    } catch (const std::exception& e) {
      _log->error("Relvo server could not run: {}", e.what());
      status = 1;
    } catch (...) {
      status = 1;
    }
    Logger::flush_all();
    _exit(status);
  }
  _svr_process = child;
  add_daemon_child(child);

  auto read_port = _start_hooks.read_port ? _start_hooks.read_port : [this] { return _port(); };
  auto pause = _start_hooks.pause ? _start_hooks.pause : [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
  int attempt = 1;
  std::int32_t port = 0;
  while ((port = read_port()) == 0) {
    if (attempt > 5) _log->warning("Attempt {} out of {} to launch Relvo server", attempt, kStartAttempts);
    pause();
    ++attempt;
    if (attempt == kStartAttempts) {
      _log->error("Relvo server could not start after {} attempts.", kStartAttempts);
      // A child that runs but never published would serve nobody: stop it.
      try {
        stop_child(child);
      } catch (const std::exception& e) {
        _log->error("Relvo server (pid {}) could not be stopped: {}", child, e.what());
      }
      forget_child();
      _isserverstarted = false;
      throw ServerNotStarted();
    }
  }
  _serverpid = child;
  _log->debug("Relvo Server has been started on host {} with pid {}", _hostname, *_serverpid);
  _log->debug("Relvo server has been invoked from pid {}", getpid());
  return {*_serverpid, port, _hostname};
}

void Conductor::stop_child(pid_t child) {
  if (_svr_reaped) return;
  if (kill(child, SIGTERM) != 0 && errno != ESRCH)
    throw std::system_error(errno, std::generic_category(), "kill");
  reap(child);
  _svr_reaped = true;
  remove_daemon_child(child);
}

void Conductor::forget_child() { _svr_process.reset(); }

pid_t Conductor::pid() const {
  if (!_serverpid) throw std::logic_error("the Relvo server has not been started: no server process id");
  return *_serverpid;
}

void Conductor::terminate_server() {
  pid_t server = pid();  // before the first start: an error, nothing logged
  log_it(*_log, "terminate_server", {}, [&] {
    _log->debug("Terminate server invoked on pid {}", server);
    auto detach_handlers = [] {
      Logger& report = Logger::get("oxbench.relvo");
      for (const auto& h : report.handlers()) {
        try {
          h->close();
        } catch (...) {
        }
        report.remove_handler(h);
      }
    };
    try {
      if (_svr_process) stop_child(*_svr_process);
      _log->debug("Relvo server (pid {}) terminated.", server);
      _isserverstarted = false;
    } catch (const std::exception& e) {
      _log->error("Relvo server (pid {}) could not be terminated... caught error: {}", server, e.what());
      detach_handlers();
      throw;
    }
    detach_handlers();
  });
}

Conductor::~Conductor() {
  if (_svr_process && !_svr_reaped) {
    try {
      stop_child(*_svr_process);
    } catch (...) {
    }
  }
}

// ---- server process -------------------------------------------------------------

void Conductor::run_server() {
  log_it(*_log, "run_server", {}, [&] {
    _log->info("Starting Relvo XML-RPC server-------------------");
    HttpEndpointOptions options;
    // The XML parser's own size limit is process-wide and smaller by default.
    xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, options.body_limit);
    std::unique_ptr<xmlrpc_c::registry> registry = make_registry();
    Logger* log = _log;
    HttpEndpoint endpoint(
        _hostname,
        [&registry](const std::string& body) {
          std::string answer;
          if (std::string refusal = check_call_xml(body); !refusal.empty())
            xmlrpc_c::xml::generateResponse(xmlrpc_c::rpcOutcome(xmlrpc_c::fault(refusal, kRefusedCallFaultCode)),
                                            &answer);
          else
            registry->processCall(body, &answer);
          return answer;
        },
        options, [log](const std::string& message) { log->warning("HTTP server: {}", message); });
    _port(endpoint.port());
    _log->info("Relvo server (port {}) ready to receive requests------------", _port());

    OrphanCheck orphan(_controller_pid.value_or(getppid()), ORPHAN_CHECK_INTERVAL);
    endpoint.serve([&] {
      if (orphan.due_and_orphaned()) {
        _log->debug("exiting orphan Relvo server process {}", getpid());
        Logger::flush_all();
        _exit(0);
      }
      return orphan.until_next_check();
    });
  });
}

}  // namespace relvo
