/*
 * Implements LXClient. A client built from a port and server name fixes its host name, pid and
 * /RPC2 URL at construction. Its curl transport is made lazily on the first call, which also
 * raises xmlrpc-c's global size and nesting limits. Every request goes through call: it converts
 * Values to xmlrpc-c values, sends them, and converts the answer back or throws LXFault with the
 * server's code and text. request appends clienthost and pid to the named mapping, and connect
 * registers the client under the parent pid.
 */
#include "client/lxclient.hpp"

#include <unistd.h>
#include <xmlrpc-c/base.h>

#include <CLI/CLI.hpp>
#include <utility>
#include <xmlrpc-c/client.hpp>
#include <xmlrpc-c/client_transport.hpp>

#include "core/pkgutils.hpp"
#include "core/xmlrpc_value.hpp"

namespace relvo {

namespace {

// Answers may be whole reports: far above the library's default of 512 KiB,
// and nested as deep as the digests go.
constexpr std::size_t kMaxAnswerBytes = std::size_t{256} << 20;
constexpr std::size_t kMaxAnswerNesting = 4096;

std::string server_url(const std::string& servername, std::int32_t port) {
  // An IPv6 address goes between brackets.
  bool bare_v6 = servername.find(':') != std::string::npos && servername.front() != '[';
  std::string host = bare_v6 ? "[" + servername + "]" : servername;
  return "http://" + host + ":" + std::to_string(port) + "/RPC2";
}

}  // namespace

// The message joins all three parts; for example, "start_testcase", 3 and "no context" give
// "start_testcase: fault 3: no context".
LXFault::LXFault(std::string request_, int code, std::string text)
    : std::runtime_error(request_ + ": fault " + std::to_string(code) + ": " + text),
      request(std::move(request_)),
      faultCode(code),
      faultString(std::move(text)) {}

// Members are built in declaration order, so `client` receives an already-built `transport` and is
// destroyed before it. `carriage` holds the URL each call goes to.
struct LXClient::Transport {
  xmlrpc_c::clientXmlTransport_curl transport;
  xmlrpc_c::client_xml client{&transport};
  xmlrpc_c::carriageParm_curl0 carriage;
  explicit Transport(const std::string& url) : carriage(url) {}
};

// `_url` is initialized from `_servername` and `_serverport`, which are declared before it and so
// are already set.
LXClient::LXClient(std::int32_t port, std::string servername)
    : _serverport(port),
      _servername(std::move(servername)),
      _clienthost(host_name()),
      _pid(std::to_string(getpid())),
      _url(server_url(_servername, _serverport)) {}

LXClient::~LXClient() = default;
// The destructor and moves are defaulted here because Transport is complete only in this file, and
// destroying its unique_ptr needs the complete type.
LXClient::LXClient(LXClient&&) noexcept = default;
LXClient& LXClient::operator=(LXClient&&) noexcept = default;

LXClient LXClient::create_from_cli(int argc, const char* const* argv) {
  CLI::App app{"report server client"};
  app.allow_extras();
  // Removing CLI11's help flag lets --help pass as an extra argument.
  app.set_help_flag();  // the program's own parser answers --help
  int port = 0;
  std::string servername = "127.0.0.1";
  CLI::Option* port_opt = app.add_option("--port", port, "port of the report server");
  app.add_option("--servername", servername, "host of the report server");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    throw LXClientUsageError(std::string("bad server options: ") + e.what());
  }
  // count() tells an absent port from one that was given. Then 0 or 70000 is refused, and "--port
  // abc" already fails as a ParseError.
  if (port_opt->count() == 0) throw LXClientUsageError("Port is not provided. Use --port <value>");
  if (port < 1 || port > 65535) throw LXClientUsageError("Port out of range: " + std::to_string(port));
  return LXClient(port, servername);
}

// The parent is named by this host and getppid() as decimal text.
void LXClient::connect() { register_client(_clienthost, std::to_string(getppid())); }

// `named` is taken by value, so the appended members change only this copy.
Value LXClient::request(std::string_view request, Mapping named) {
  named.set("clienthost", _clienthost);
  named.set("pid", _pid);
  return call(request, List{Value(std::move(named))});
}

Value LXClient::call(std::string_view request, const List& params) {
  if (!_transport) {
    // These limits are global in xmlrpc-c, and they are set just before the first transport is
    // made.
    xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, kMaxAnswerBytes);
    xmlrpc_limit_set(XMLRPC_NESTING_LIMIT_ID, kMaxAnswerNesting);
    _transport = std::make_unique<Transport>(_url);
  }
  xmlrpc_c::paramList list;
  for (const Value& p : params) list.add(to_xmlrpc(p));
  std::string name(request);
  xmlrpc_c::rpcPtr rpc(name, list);
  // The call blocks until the answer comes. A transport failure propagates as an exception from
  // xmlrpc-c; a fault answer makes isSuccessful false.
  rpc->call(&_transport->client, &_transport->carriage);
  if (!rpc->isSuccessful()) {
    xmlrpc_c::fault f = rpc->getFault();
    throw LXFault(name, static_cast<int>(f.getCode()), f.getDescription());
  }
  return from_xmlrpc(rpc->getResult());
}

Value LXClient::register_client(const std::string& parenthost, const std::string& parentpid) {
  // These requests take positional values, not a mapping, so clienthost and pid are passed
  // explicitly where they are needed.
  return call("register_client", List{Value(_clienthost), Value(_pid), Value(parenthost), Value(parentpid)});
}

Value LXClient::stop_client() { return call("stop_client", List{Value(_clienthost), Value(_pid)}); }
Value LXClient::test_connection() { return call("test_connection", {}); }
Value LXClient::generate_resultsdetails() { return call("generate_resultsdetails", List{Value(_pid)}); }
Value LXClient::generate_resultssummary() { return call("generate_resultssummary", {}); }
Value LXClient::generate_vrek_results() { return call("generate_vrek_results", {}); }

}  // namespace relvo
