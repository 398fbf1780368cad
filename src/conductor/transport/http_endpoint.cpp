#include "conductor/transport/http_endpoint.hpp"

#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "conductor/transport/body_budget.hpp"
#include "conductor/transport/body_pieces.hpp"
#include "conductor/transport/refusal_log.hpp"
#include "conductor/transport/tcp_peer.hpp"
#include "core/logging.hpp"

namespace relvo {

namespace {

using Steady = std::chrono::steady_clock;

// A connection whose time has come but that has earned more meanwhile, or
// whose bytes wait unread (the server was busy, not the client), is looked
// at again this much later.
constexpr auto kRecheck = std::chrono::milliseconds(250);

const char* status_text(unsigned status) {
  switch (status) {
    case MHD_HTTP_BAD_REQUEST:
      return "Bad Request\n";
    case MHD_HTTP_FORBIDDEN:
      return "Forbidden\n";
    case MHD_HTTP_NOT_FOUND:
      return "Not Found\n";
    case MHD_HTTP_METHOD_NOT_ALLOWED:
      return "Method Not Allowed\n";
    case MHD_HTTP_REQUEST_TIMEOUT:
      return "Request Timeout\n";
    case MHD_HTTP_CONTENT_TOO_LARGE:
      return "Request body too large\n";
    case MHD_HTTP_SERVICE_UNAVAILABLE:
      return "Service Unavailable\n";
    case MHD_HTTP_NOT_IMPLEMENTED:
      return "Not Implemented\n";
    default:
      return "Internal Server Error\n";
  }
}

// An answer written straight to the socket, for a request answered while it
// is read: nothing has been sent for it yet, and nothing follows it.
std::string direct_answer(unsigned status) {
  const std::string_view text = status_text(status);
  std::string reason(text.substr(0, text.size() - 1));
  if (status == MHD_HTTP_CONTENT_TOO_LARGE) reason = "Content Too Large";
  const char* allow = status == MHD_HTTP_METHOD_NOT_ALLOWED ? "\r\nAllow: POST" : "";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + allow +
         "\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\n\r\n" + std::string(text);
}

// Queues an answer; the body is copied (or, for the fixed status texts, not).
// `closing`: the connection is closed once it is sent, and the answer says so.
MHD_Result queue(MHD_Connection* connection, unsigned status, std::string_view body, const char* content_type,
                 bool persistent = false, bool closing = false) {
  MHD_Response* response = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                           persistent ? MHD_RESPMEM_PERSISTENT : MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "POST");
  if (closing) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  MHD_Result r = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return r;
}

MHD_Result queue_status(MHD_Connection* connection, unsigned status, bool closing = false) {
  return queue(connection, status, std::string_view(status_text(status)), "text/plain", true, closing);
}

// What the header of a request says of its body.
struct BodyHeaders {
  const char* length = nullptr;  // the first Content-Length
  bool lengths_differ = false;   // a second one differs
  bool transfer_coded = false;   // a Transfer-Encoding
  bool coding_unknown = false;   // one other than "chunked", the only one the engine reads
  bool expects_continue = false; // "Expect: 100-continue": the body waits for a go-ahead

  static MHD_Result note(void* cls, MHD_ValueKind /*kind*/, const char* key, const char* value) {
    auto* seen = static_cast<BodyHeaders*>(cls);
    if (!key || !value) return MHD_YES;
    if (strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
      if (!seen->length)
        seen->length = value;
      else if (std::strcmp(seen->length, value) != 0)
        seen->lengths_differ = true;
    } else if (strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) {
      seen->transfer_coded = true;
      if (strcasecmp(value, "chunked") != 0) seen->coding_unknown = true;
    } else if (strcasecmp(key, MHD_HTTP_HEADER_EXPECT) == 0 && strcasecmp(value, "100-continue") == 0) {
      seen->expects_continue = true;
    }
    return MHD_YES;
  }

  static BodyHeaders of(MHD_Connection* connection) {
    BodyHeaders seen;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &BodyHeaders::note, &seen);
    return seen;
  }
};

// Binds and listens on `host` with port 0; returns the socket and its family.
int bind_listen(const std::string& host, int* family) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), "0", &hints, &list);
  if (rc != 0) throw std::runtime_error("cannot resolve host '" + host + "': " + gai_strerror(rc));
  std::string last_error = "no address";
  int fd = -1;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0) {
      *family = ai->ai_family;
      break;
    }
    last_error = std::strerror(errno);
    close(fd);
    fd = -1;
  }
  freeaddrinfo(list);
  if (fd < 0) throw std::runtime_error("cannot listen on host '" + host + "': " + last_error);
  return fd;
}

sockaddr_storage bound_address(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error(std::string("getsockname: ") + std::strerror(errno));
  return addr;
}

// The engine's own connection timeout, which closes a connection that
// brings nothing for so long: the deadlines of the endpoint decide that, so
// it lies beyond every allowance they give, a last resort only. None where
// an allowance has no ceiling.
unsigned engine_timeout_s(const HttpEndpointOptions& o) {
  if (!o.header_allowance.most || !o.body_allowance.most) return 0;
  const auto longest = std::max({*o.header_allowance.most, *o.body_allowance.most, o.linger.total,
                                 std::chrono::milliseconds(std::chrono::seconds(o.connection_timeout_s))});
  return static_cast<unsigned>(2 * std::chrono::ceil<std::chrono::seconds>(longest).count());
}

int port_of(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
}

}  // namespace

// ---- one connection ------------------------------------------------------------

struct Request;

// One open connection, from its accept to its close. Its phase is the whole
// of where it stands:
//   Header     its request's header is being read (from the start, or from
//              the previous answer on a kept-alive connection);
//   Body       the header is in, the body is being read; its share of the
//              bodies' budget is held only in this phase;
//   Answering  the request is in and answered through the engine;
//   Lingering  answered early: what still comes is read and dropped;
//   Closed     shut: the engine closes it on its next turn.
struct Connection : BodyBudget::Share {
  enum class Phase { Header, Body, Answering, Lingering, Closed };
  // Who is calling: served, refused (403), or not known until the socket
  // table's next reading.
  enum class Caller { Served, Refused, Unknown };

  MHD_Connection* engine = nullptr;
  int fd = -1;
  Phase phase = Phase::Header;
  Caller caller = Caller::Served;
  bool suspended = false;        // held by the engine until its caller is known
  bool body_came = false;        // its body brought bytes in this turn of the engine
  SteadyTime since;              // when the present phase began
  SteadyTime last_byte;          // lingering: when the last byte came
  std::uint64_t consumed = 0;    // bytes of the connection's earlier requests, headers and bodies
  std::uint64_t header_bytes = 0;
  std::uint64_t body_bytes = 0;
  std::uint64_t linger_left = 0; // lingering: bytes still to be dropped
  AnswerTaking taking;           // answering: what the client had taken of it at the last look
  Request* request = nullptr;    // the request being read, once its header is in
  Deadlines<Connection>::Slot deadline;
};

// What one request collects across the engine's calls of the handler.
struct Request {
  unsigned answer_with = 0;       // answered with this status at the end of its empty body
  bool header_call = true;        // the engine's next call is its first, the header's (again after a suspension)
  bool admitted = false;          // its header has been looked at
  bool announced = false;         // it announced its length (which its share holds, once admitted)
  bool chunked = false;           // its body comes in chunks
  std::string body;               // of announced length: grows within its share
  BodyPieces pieces;              // of unknown length, until it is complete
};

// ---- the endpoint's state, and its glue to the engine ---------------------------

struct HttpEndpoint::State final : BodyBudget::Holders {
  State(CallHandler h, HttpEndpointOptions o, MessageSink m)
      : handler(std::move(h)),
        options(std::move(o)),
        messages(std::move(m)),
        budget(BodyBudget::Options{options.bodies_budget, options.small_body, options.kept_for_small,
                                   options.body_allowance.most}),
        readings(options.peer_table_interval),
        engine_timeout(engine_timeout_s(options)),
        log(options.refusal_log_interval, [this](const std::string& line) {
          if (messages) messages(loggable(line));
        }) {}

  CallHandler handler;
  HttpEndpointOptions options;
  MessageSink messages;
  BodyBudget budget;
  TableReadings readings;
  unsigned engine_timeout;  // seconds: the engine's own timer, a last resort
  Deadlines<Connection> deadlines;
  RefusalLog log;
  MHD_Daemon* daemon = nullptr;
  int epoll_fd = -1;
  int port = 0;

  // Callers' users, on a loopback address; the table also tells, there,
  // whether a client reads its answer.
  std::optional<SocketTable> table;  // only on a loopback address
  bool checks_callers = false;       // unless every local user is served
  sockaddr_storage local{};          // the listening address: the local end of every connection
  uid_t own_user = 0;
  unsigned refused_open = 0;
  std::vector<Connection*> awaiting_owner;  // to be looked up at the table's next reading
  std::vector<Connection*> bodies_came;     // those whose body_came

  // ---- the engine's callbacks -------------------------------------------------

  // The request callback. Nothing may unwind through the engine: a failure,
  // exhausted memory included, is answered for this request alone.
  static MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                               const char* /*version*/, const char* upload_data, size_t* upload_data_size,
                               void** con_cls) noexcept {
    auto& self = *static_cast<State*>(cls);
    try {
      return self.handle(connection, url, method, upload_data, upload_data_size, con_cls);
    } catch (const std::bad_alloc&) {
      return self.fail(connection, upload_data_size, MHD_HTTP_SERVICE_UNAVAILABLE, "out of memory");
    } catch (const std::exception& e) {
      return self.fail(connection, upload_data_size, MHD_HTTP_INTERNAL_SERVER_ERROR, e.what());
    } catch (...) {
      return self.fail(connection, upload_data_size, MHD_HTTP_INTERNAL_SERVER_ERROR, "unknown error");
    }
  }

  static void on_completed(void* cls, MHD_Connection* connection, void** con_cls,
                           MHD_RequestTerminationCode code) noexcept {
    auto& self = *static_cast<State*>(cls);
    auto* request = static_cast<Request*>(*con_cls);
    *con_cls = nullptr;
    const bool chunked = request && request->chunked;
    delete request;
    Connection* c = connection_of(connection);
    if (!c) return;
    c->request = nullptr;
    self.leave_body(*c);
    // The answer is out: on a kept-alive connection the next request's header counts from now.
    if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK && c->phase == Connection::Phase::Answering) {
      // The bytes of a chunked body are more than its content: the socket tells.
      const std::optional<std::uint64_t> received = chunked ? bytes_received(c->fd) : std::nullopt;
      c->consumed = received ? *received - std::min<std::uint64_t>(*received, unread_bytes(c->fd))
                             : c->consumed + c->header_bytes + c->body_bytes;
      try {
        self.begin_header(*c, Steady::now());
      } catch (...) {  // exhausted memory: the connection is closed rather than left unwatched
        self.close_now(*c);
      }
    }
  }

  // The connection callback: a connection starts (its caller is looked at
  // and its header's allowance begins) or closes.
  static void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                            MHD_ConnectionNotificationCode code) noexcept {
    auto& self = *static_cast<State*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      auto* c = static_cast<Connection*>(*socket_context);
      *socket_context = nullptr;
      if (c) self.forget(c);
      return;
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info) return;  // no socket to reach: the handler refuses its requests
    const int fd = info->connect_fd;
    auto* c = new (std::nothrow) Connection;
    if (!c) {
      shutdown(fd, SHUT_RDWR);  // nothing to keep its deadlines in: the engine closes it
      return;
    }
    c->engine = connection;
    c->fd = fd;
    *socket_context = c;
    try {
      const SteadyTime now = Steady::now();
      self.begin_header(*c, now);
      if (self.checks_callers) self.look_at_caller(*c, now);
    } catch (...) {  // exhausted memory: the connection is closed rather than left unwatched
      self.close_now(*c);
    }
  }

  // The engine's own messages: each kind (by its format) in full once, then counted.
  static void on_engine_message(void* cls, const char* format, va_list ap) noexcept {
    auto& self = *static_cast<State*>(cls);
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, format, ap);
    try {
      std::string_view text(buf);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
      const std::string line(text);
      self.log.note("engine " + std::to_string(reinterpret_cast<std::uintptr_t>(format)), Steady::now(),
                    [&] { return line; },
                    [line](std::uint64_t n) { return std::to_string(n) + " more like: " + line; });
    } catch (...) {  // a message that cannot be written is dropped; nothing unwinds through the engine
    }
  }

  static Connection* connection_of(MHD_Connection* connection) noexcept {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Connection*>(info->socket_context) : nullptr;
  }

  // ---- requests -------------------------------------------------------------

  MHD_Result handle(MHD_Connection* connection, const char* url, const char* method, const char* upload_data,
                    size_t* upload_data_size, void** con_cls) {
    Connection* c = connection_of(connection);
    if (!c) return drop_unwatched(upload_data_size);
    auto* request = static_cast<Request*>(*con_cls);
    if (!request) {  // the header is in; the body, if any, follows
      request = new Request;
      *con_cls = request;
      c->request = request;
      if (c->phase == Connection::Phase::Header) begin_body(*c, connection, Steady::now());
    }
    // A connection suspended in the header's call is called for its header
    // again when it is resumed: that call, too, brings no body.
    const bool header_call = std::exchange(request->header_call, false);
    if (c->phase == Connection::Phase::Body && !request->admitted) {
      if (c->caller == Connection::Caller::Unknown) {  // until the table's next reading
        MHD_suspend_connection(connection);
        c->suspended = true;
        request->header_call = header_call;
        return MHD_YES;
      }
      if (std::optional<MHD_Result> answered = admit(*c, *request, connection, url, method, header_call))
        return *answered;
    }
    if (header_call) return MHD_YES;  // the first call brings no body, and is no body's end
    switch (c->phase) {
      case Connection::Phase::Body:
        if (*upload_data_size > 0) return take(*c, *request, upload_data, upload_data_size);
        return answer(*c, *request, connection);
      case Connection::Phase::Lingering:
        return drop(*c, upload_data_size);
      default:  // closed: nothing more is read or answered
        return drop_unwatched(upload_data_size);
    }
  }

  static MHD_Result drop_unwatched(size_t* upload_data_size) {
    *upload_data_size = 0;
    return MHD_YES;
  }

  // Looks at the request's header once its caller is known. Returns the
  // engine's result when the request is answered through the engine at once.
  std::optional<MHD_Result> admit(Connection& c, Request& request, MHD_Connection* connection, const char* url,
                                  const char* method, bool header_call) {
    request.admitted = true;
    const BodyHeaders headers = BodyHeaders::of(connection);
    // An answer from the header may go through the engine only in its first
    // call, and should when the body waits for a go-ahead: none of it comes.
    const bool body_waits = header_call && headers.expects_continue;
    if (c.caller == Connection::Caller::Refused) return refuse(c, connection, MHD_HTTP_FORBIDDEN, body_waits);
    if (headers.lengths_differ || (headers.length && headers.transfer_coded)) {
      // Where the body ends is in doubt: answered, and the connection closed.
      answering(c, Steady::now());
      return queue_status(connection, MHD_HTTP_BAD_REQUEST, true);
    }
    request.announced = headers.length != nullptr;
    request.chunked = headers.transfer_coded;
    if (options.path != url || std::strcmp(method, MHD_HTTP_METHOD_POST) != 0) {
      // Answered from the header; a body that follows is dropped as a refused one is.
      const unsigned status = options.path != url ? MHD_HTTP_NOT_FOUND : MHD_HTTP_METHOD_NOT_ALLOWED;
      refused_request(status);
      const bool bodiless =
          !headers.transfer_coded && (!headers.length || std::strtoull(headers.length, nullptr, 10) == 0);
      if (bodiless) {  // nothing to drop: answered at its end, at once, and the connection kept
        request.answer_with = status;
        return std::nullopt;
      }
      return refuse(c, connection, status, body_waits);
    }
    if (headers.coding_unknown) {  // the engine would read it as a body without end
      refused_request(MHD_HTTP_NOT_IMPLEMENTED);
      return refuse(c, connection, MHD_HTTP_NOT_IMPLEMENTED, body_waits);
    }
    if (headers.length) {
      const unsigned long long announced = std::strtoull(headers.length, nullptr, 10);
      if (announced > options.body_limit) {
        too_large();
        return refuse(c, connection, MHD_HTTP_CONTENT_TOO_LARGE, body_waits);
      }
      if (!budget.reserve(c, static_cast<std::size_t>(announced), Steady::now(), *this)) {
        out_of_budget();
        return refuse(c, connection, MHD_HTTP_SERVICE_UNAVAILABLE, body_waits);
      }
    }
    return std::nullopt;
  }

  // A request refused before its body is read.
  std::optional<MHD_Result> refuse(Connection& c, MHD_Connection* connection, unsigned status, bool body_waits) {
    if (!body_waits) {
      answer_early(c, status);
      return std::nullopt;
    }
    answering(c, Steady::now());
    return queue_status(connection, status, true);
  }

  // A piece of the body.
  MHD_Result take(Connection& c, Request& request, const char* data, size_t* size) {
    const std::size_t n = *size;
    *size = 0;
    const SteadyTime now = Steady::now();
    c.body_bytes += n;
    budget.count(c, n);
    note_body_came(c);
    if (request.answer_with) {  // a body where none was announced: refused as any other
      answer_early(c, request.answer_with);
      return MHD_YES;
    }
    const std::size_t needed = (request.announced ? request.body.size() : request.pieces.size()) + n;
    if (needed > options.body_limit) {
      too_large();
      answer_early(c, MHD_HTTP_CONTENT_TOO_LARGE);
      return MHD_YES;
    }
    if (!request.announced) {
      // Its share is the memory of its pieces, grown into the room there is:
      // the bytes it has brought stay where they are.
      BodyPieces& pieces = request.pieces;
      std::size_t more = 0;
      if (n > pieces.room()) {
        if (budget.grow(c, needed, options.body_limit, now, *this) == 0) {
          out_of_budget();
          answer_early(c, MHD_HTTP_SERVICE_UNAVAILABLE);
          return MHD_YES;
        }
        more = c.held() - pieces.capacity();
      }
      pieces.append(data, n, more);
      return MHD_YES;
    }
    if (needed > request.body.capacity()) {
      // A body of announced length holds its whole share from its header.
      // The memory follows the bytes that came, doubling within the share:
      // a body that stops early takes no more than it brought. Into a new
      // string: reserve() on a string that holds bytes may round up to twice
      // its capacity, past the share.
      std::string body;
      body.reserve(std::min(c.held(), std::max(needed, 2 * request.body.capacity())));
      body.append(request.body);
      request.body.swap(body);
    }
    request.body.append(data, n);
    return MHD_YES;
  }

  // The whole request is in: answer it.
  MHD_Result answer(Connection& c, Request& request, MHD_Connection* connection) {
    c.phase = Connection::Phase::Answering;
    if (request.answer_with) {
      leave_body(c);
      answering(c, Steady::now());
      return queue_status(connection, request.answer_with);
    }
    if (!request.announced) request.body = request.pieces.join();
    std::string out = handler(request.body);
    leave_body(c);
    answering(c, Steady::now());
    return queue(connection, MHD_HTTP_OK, out, "text/xml");
  }

  // A piece of what comes after an early answer: dropped, within the
  // linger's bytes. At the body's end nothing more is awaited.
  MHD_Result drop(Connection& c, size_t* size) {
    const std::size_t n = *size;
    *size = 0;
    if (n == 0 || n >= c.linger_left) {
      close_now(c);
      return MHD_YES;
    }
    c.linger_left -= n;
    c.last_byte = Steady::now();
    return MHD_YES;
  }

  // Answers a request whose handling threw: at the body's end through the
  // engine, else straight away while the rest is dropped.
  MHD_Result fail(MHD_Connection* connection, size_t* upload_data_size, unsigned status, const char* why) noexcept {
    try {
      const std::string line = std::string("request failed: ") + why;
      log.note("failed", Steady::now(), [&] { return line; },
               [](std::uint64_t n) { return std::to_string(n) + " more requests failed"; });
    } catch (...) {
    }
    Connection* c = connection_of(connection);
    const bool reading = c && c->phase == Connection::Phase::Body;
    if (*upload_data_size > 0) {
      *upload_data_size = 0;
      if (reading) answer_early(*c, status);
      return MHD_YES;
    }
    if (!reading && !(c && c->phase == Connection::Phase::Answering)) return MHD_YES;
    leave_body(*c);
    try {
      answering(*c, Steady::now());
    } catch (...) {  // exhausted memory: closed rather than left unwatched
      close_now(*c);
      return MHD_YES;
    }
    return queue_status(connection, status);
  }

  // ---- phases ---------------------------------------------------------------

  // The connection waits for its next request: closed when none of it comes
  // within the idle time, else its header has its allowance.
  void begin_header(Connection& c, SteadyTime now) {
    c.phase = Connection::Phase::Header;
    c.since = now;
    c.header_bytes = 0;
    c.body_bytes = 0;
    deadlines.arm_by(c, now + std::min<std::chrono::milliseconds>(idle(), options.header_allowance.first));
  }

  // The request is answered through the engine: the answer must keep going
  // out, at least a byte taken by the client in every idle time.
  void answering(Connection& c, SteadyTime now) {
    c.phase = Connection::Phase::Answering;
    c.since = now;
    c.taking.begin();  // read at the first look: an answer sent by then is never looked at
    deadlines.arm(c, now + idle());
  }

  // The bytes the client has read from its socket, where the socket table
  // shows them: on a loopback address, through sock_diag, one question at
  // each look. Each look compares them with the
  // last, so from the text tables it would take a reading at every look of
  // every answer under way; there, as for a client elsewhere, only the
  // acknowledged bytes count.
  std::optional<std::uint64_t> read_by_peer(const Connection& c) {
    if (!table) return std::nullopt;
    const MHD_ConnectionInfo* address = MHD_get_connection_info(c.engine, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!address || !address->client_addr) return std::nullopt;
    return table->read_by_peer(reinterpret_cast<const sockaddr*>(&local), address->client_addr);
  }

  // The engine's own timer counts from the last byte it moved, and while the
  // client's window stays shut it moves none, however often the looks find
  // the client reading: each look that keeps the connection starts it anew
  // (a timeout set after none does).
  void restart_engine_timer(Connection& c) noexcept {
    MHD_set_connection_option(c.engine, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
    MHD_set_connection_option(c.engine, MHD_CONNECTION_OPTION_TIMEOUT, engine_timeout);
  }

  std::chrono::milliseconds idle() const { return std::chrono::seconds(options.connection_timeout_s); }

  void begin_body(Connection& c, MHD_Connection* connection, SteadyTime now) {
    const MHD_ConnectionInfo* header = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    c.header_bytes = header ? header->header_size : 0;
    c.phase = Connection::Phase::Body;
    c.since = now;
    c.body_bytes = 0;
    budget.begin(c, now);
    deadlines.arm_by(c, now + options.body_allowance.first);
  }

  // Gives back the body's share of the budget and its memory.
  void leave_body(Connection& c) noexcept {
    budget.release(c);
    if (c.request) {
      std::string().swap(c.request->body);
      c.request->pieces.clear();
    }
  }

  // Answers `status` straight on the socket before the request is read to
  // its end, and lingers: nothing more is sent, and what still comes is
  // dropped until the body's end or the linger's bounds.
  void answer_early(Connection& c, unsigned status) noexcept {
    leave_body(c);
    try {
      const std::string text = direct_answer(status);
      (void)send(c.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } catch (...) {  // exhausted memory: closed without an answer
      close_now(c);
      return;
    }
    shutdown(c.fd, SHUT_WR);
    resume(c);  // what comes is read and dropped, whoever is calling
    c.phase = Connection::Phase::Lingering;
    c.since = c.last_byte = Steady::now();
    const bool unknown = c.caller != Connection::Caller::Served || !c.request || !c.request->announced;
    c.linger_left = unknown ? options.linger.bytes_unknown : options.linger.bytes;
    try {
      deadlines.arm(c, options.linger.due(c.since, c.last_byte));
    } catch (...) {
      close_now(c);
    }
  }

  // Shuts the connection; the engine closes it on its next turn.
  void close_now(Connection& c) noexcept {
    leave_body(c);
    deadlines.disarm(c);
    c.phase = Connection::Phase::Closed;
    shutdown(c.fd, SHUT_RDWR);
    // The engine closes it when it next reads; should it read no more, in the
    // midst of a body it was given, its own timeout for this connection does.
    MHD_set_connection_option(c.engine, MHD_CONNECTION_OPTION_TIMEOUT, 1u);
    resume(c);  // the engine must look at it to see it closed
  }

  // Gives a connection held until its caller is known back to the engine.
  static void resume(Connection& c) noexcept {
    if (!c.suspended) return;
    c.suspended = false;
    MHD_resume_connection(c.engine);
  }

  void note_body_came(Connection& c) {
    if (c.body_came) return;
    bodies_came.push_back(&c);
    c.body_came = true;
  }

  // The engine reads a socket until a read comes back short, and then waits
  // for its poll to tell of more; but a client's end that came with its last
  // bytes tells of nothing more, and the engine would not read that end
  // before the body's deadline, its share of the budget held all the while.
  // So after each turn a body still unfinished whose bytes came in it is
  // closed when its client has ended and nothing of it waits unread: it
  // never will be finished. (One that has brought no byte is behind its
  // schedule from its first moments, and gives way when room is wanted.)
  // Closing only shuts the socket: no connection is forgotten meanwhile.
  void close_ended_bodies() noexcept {
    for (Connection* c : bodies_came) {
      c->body_came = false;
      char byte;
      if (c->phase == Connection::Phase::Body && recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) close_now(*c);
    }
    bodies_came.clear();
  }

  void forget(Connection* c) noexcept {
    deadlines.disarm(*c);
    budget.release(*c);
    if (c->caller == Connection::Caller::Refused) --refused_open;
    std::erase(awaiting_owner, c);
    if (c->body_came) std::erase(bodies_came, c);
    delete c;
  }

  // ---- deadlines ------------------------------------------------------------

  // Deals with the connections whose time has come: those whose part took
  // too long are answered 408 (a header, then closed; a body, then dropped
  // while lingering), a linger past its bounds is closed.
  void close_late(SteadyTime now) {
    while (Connection* c = deadlines.pop_due(now)) {
      try {
        std::optional<SteadyTime> due;
        bool firm = false;  // no unread bytes earn a linger more time past its whole
        switch (c->phase) {
          case Connection::Phase::Header: {
            // Only here, when a deadline comes due, is the socket asked how
            // many bytes it has received: the header's are those beyond the
            // earlier requests'. None at all: the connection is idle.
            const std::uint64_t received = bytes_received(c->fd).value_or(c->consumed);
            if (received <= c->consumed) {
              if (now >= c->since + idle()) {
                close_now(*c);
                continue;
              }
              due = c->since + idle();
              break;
            }
            due = options.header_allowance.due(c->since, received - c->consumed);
            break;
          }
          case Connection::Phase::Answering: {
            // The answer goes out while the client takes some of it: bytes
            // acknowledged since the last look, or, on a loopback address,
            // bytes its process has read from its socket since then. The
            // acknowledged bytes alone do not tell: a receiver announces a
            // new window only once a good part of its buffer is free, so a
            // client that reads less than that at a time acknowledges
            // nothing new for several looks while it reads. Nor do the bytes
            // waiting at its socket, which the server may have filled again
            // as fast as the client emptied it; nor the bytes the engine
            // hands our socket, which stop with the window, and no buffer
            // size of ours changes the window the client announces.
            if (!c->taking.took_some(bytes_acked(c->fd), read_by_peer(*c))) {
              close_now(*c);
              continue;
            }
            restart_engine_timer(*c);
            deadlines.arm(*c, now + idle());
            continue;
          }
          case Connection::Phase::Body:
            due = options.body_allowance.due(c->since, c->body_bytes);
            break;
          case Connection::Phase::Lingering:
            due = options.linger.due(c->since, c->last_byte);
            firm = now >= c->since + options.linger.total;
            break;
          default:  // closed: the engine closes it on its next turn
            break;
        }
        if (!due) continue;
        if (*due > now)
          deadlines.arm(*c, std::max(*due, now + kRecheck));
        else if (!firm && unread_bytes(c->fd) > 0)
          deadlines.arm(*c, now + kRecheck);  // what it sent waits for the server: not the client's delay
        else
          too_late(*c);
      } catch (...) {  // exhausted memory: the connection is closed rather than left unwatched
        close_now(*c);
      }
    }
  }

  void too_late(Connection& c) noexcept {
    switch (c.phase) {
      case Connection::Phase::Header: {
        try {
          const std::string text = direct_answer(MHD_HTTP_REQUEST_TIMEOUT);
          (void)send(c.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        } catch (...) {
        }
        close_now(c);
        return;
      }
      case Connection::Phase::Body:
        answer_early(c, MHD_HTTP_REQUEST_TIMEOUT);
        return;
      default:
        close_now(c);
    }
  }

  // ---- the bodies' budget ---------------------------------------------------

  std::size_t unread(const BodyBudget::Share& share) override {
    return unread_bytes(static_cast<const Connection&>(share).fd);
  }

  void cut_behind(BodyBudget::Share& share) override {
    auto& c = static_cast<Connection&>(share);
    log.note("behind", Steady::now(),
             [] { return std::string("cut a body that was behind its schedule for the room it held, to make room for another"); },
             [](std::uint64_t n) {
               return std::to_string(n) + (n == 1 ? " body" : " bodies") + " cut for being behind their schedule";
             });
    answer_early(c, MHD_HTTP_REQUEST_TIMEOUT);
  }

  std::size_t kept_after_giving_back(const BodyBudget::Share& share) override {
    const auto& c = static_cast<const Connection&>(share);
    return c.request ? c.request->pieces.size() : 0;
  }

  std::size_t give_back(BodyBudget::Share& share) override {
    auto& c = static_cast<Connection&>(share);
    if (!c.request) return 0;
    try {
      return c.request->pieces.give_back();
    } catch (...) {  // exhausted memory: the room stays held
      return c.held();
    }
  }

  void out_of_budget() {
    log.note("budget", Steady::now(), [] { return std::string("request refused: the bodies in flight would pass their budget"); },
             [](std::uint64_t n) {
               return std::to_string(n) + (n == 1 ? " request" : " requests") +
                      " refused: the bodies in flight would pass their budget";
             });
  }

  // A request refused from its header for what it asks: another path (404),
  // another method (405), a transfer coding the engine does not read (501).
  void refused_request(unsigned status) {
    const char* what = status == MHD_HTTP_NOT_FOUND            ? "to another path than "
                       : status == MHD_HTTP_METHOD_NOT_ALLOWED ? "with another method than POST on "
                                                               : "in a transfer coding other than chunked on ";
    const std::string line = what + options.path + " (" + std::to_string(status) + ")";
    log.note("refused " + std::to_string(status), Steady::now(), [&] { return "refused a request " + line; },
             [line](std::uint64_t n) {
               return std::to_string(n) + (n == 1 ? " request " : " requests ") + line + " refused";
             });
  }

  void too_large() {
    const std::string limit = std::to_string(options.body_limit);
    log.note("too large", Steady::now(), [&] { return "request refused: its body is larger than " + limit + " bytes"; },
             [limit](std::uint64_t n) {
               return std::to_string(n) + (n == 1 ? " request" : " requests") + " refused: a body larger than " +
                      limit + " bytes";
             });
  }

  // ---- callers --------------------------------------------------------------

  // Serves the server's own user and root; answers every other local user
  // 403, or, while too many refused connections are open, closes at once.
  // From the text tables, the owner is read after the engine's turn, once
  // for all the connections it accepted, as TableReadings spaces readings.
  void look_at_caller(Connection& c, SteadyTime now) {
    if (table->source() == SocketTable::Source::ProcNet) {
      c.caller = Connection::Caller::Unknown;
      awaiting_owner.push_back(&c);
      return;
    }
    const MHD_ConnectionInfo* address = MHD_get_connection_info(c.engine, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    judge_caller(c, address && address->client_addr
                        ? table->owner_of_peer(reinterpret_cast<const sockaddr*>(&local), address->client_addr)
                        : PeerOwner{std::nullopt, "the engine does not say who is calling"},
                 now);
  }

  // Reads the text tables once for every connection awaiting its owner, as
  // TableReadings spaces the readings.
  void read_awaited_owners(SteadyTime now) {
    if (awaiting_owner.empty() || !readings.may_read(now)) return;
    const SteadyTime start = Steady::now();
    std::vector<Connection*> awaiting;
    awaiting.swap(awaiting_owner);
    std::vector<PeerOwner> owners;
    try {
      std::vector<const sockaddr*> peers;
      for (Connection* c : awaiting) {
        const MHD_ConnectionInfo* address = MHD_get_connection_info(c->engine, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        peers.push_back(address ? address->client_addr : nullptr);
      }
      owners = table->owners_of_peers(reinterpret_cast<const sockaddr*>(&local), peers);
    } catch (...) {  // exhausted memory: closed rather than served unchecked
      for (Connection* c : awaiting) close_now(*c);
      return;
    }
    readings.read(start, Steady::now(), awaiting.size());
    for (std::size_t i = 0; i < awaiting.size(); ++i) {
      Connection& c = *awaiting[i];
      try {
        judge_caller(c, owners[i], now);
      } catch (...) {  // exhausted memory: closed rather than served unchecked
        close_now(c);
      }
      resume(c);
    }
  }

  void judge_caller(Connection& c, const PeerOwner& owner, SteadyTime now) {
    if (owner.uid && (*owner.uid == own_user || *owner.uid == 0)) {
      c.caller = Connection::Caller::Served;
      return;
    }
    c.caller = Connection::Caller::Refused;
    ++refused_open;
    const std::string who = owner.uid ? "of local user " + std::to_string(*owner.uid)
                                      : "whose local user could not be determined (" + owner.problem + ")";
    const std::string key = owner.uid ? "peer " + std::to_string(*owner.uid) : "peer unknown";
    auto count = [uid = owner.uid](std::uint64_t n) {
      const std::string connections = std::to_string(n) + (n == 1 ? " connection " : " connections ");
      return uid ? connections + "of uid " + std::to_string(*uid) + " refused"
                 : connections + "whose local user could not be determined refused";
    };
    if (refused_open > options.refused_connection_limit) {
      log.note(key, now, [&] {
        return "closed a connection " + who + " at once: " + std::to_string(options.refused_connection_limit) +
               " refused connections are open";
      }, count);
      close_now(c);
      return;
    }
    log.note(key, now, [&] {
      return "refused a connection " + who + ": only user " + std::to_string(own_user) +
             " and root are served on a loopback address";
    }, count);
  }
};

// ---- the endpoint ----------------------------------------------------------------

HttpEndpoint::HttpEndpoint(const std::string& host, CallHandler handler, HttpEndpointOptions options,
                           MessageSink messages)
    : state_(std::make_unique<State>(std::move(handler), std::move(options), std::move(messages))) {
  State& s = *state_;
  int family = AF_INET;
  int fd = bind_listen(host, &family);
  bool loopback = false;
  try {
    const sockaddr_storage address = bound_address(fd);
    s.port = port_of(address);
    loopback = is_loopback_address(reinterpret_cast<const sockaddr*>(&address));
    if (loopback) {
      s.local = address;
      s.table.emplace(reinterpret_cast<const sockaddr*>(&s.local), s.options.peer_sources);
      s.checks_callers = !s.options.serve_every_local_user;
      s.own_user = geteuid();
    }
  } catch (...) {
    close(fd);
    throw;
  }
  // On a loopback address every client comes from the same address, so a
  // limit per address would only be a lower connection limit: none (0) there.
  const unsigned per_address = loopback ? 0u : s.options.per_address_limit;
  unsigned flags = MHD_USE_EPOLL | MHD_USE_ERROR_LOG;
  if (family == AF_INET6) flags |= MHD_USE_IPv6;
  // Only a connection whose caller is read from the text tables may have
  // to wait for the next reading.
  if (s.checks_callers && s.table->source() == SocketTable::Source::ProcNet) flags |= MHD_ALLOW_SUSPEND_RESUME;
  s.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &State::on_request, &s, MHD_OPTION_EXTERNAL_LOGGER,
                              &State::on_engine_message, static_cast<void*>(&s), MHD_OPTION_LISTEN_SOCKET, fd,
                              MHD_OPTION_CONNECTION_TIMEOUT, s.engine_timeout,
                              MHD_OPTION_CONNECTION_LIMIT, s.options.connection_limit, MHD_OPTION_NOTIFY_COMPLETED,
                              &State::on_completed, static_cast<void*>(&s), MHD_OPTION_NOTIFY_CONNECTION,
                              &State::on_connection, static_cast<void*>(&s), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
                              per_address, MHD_OPTION_END);
  if (!s.daemon) {
    close(fd);
    throw std::runtime_error("cannot start the HTTP engine on host '" + host + "'");
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(s.daemon, MHD_DAEMON_INFO_EPOLL_FD);
  if (!info) {
    MHD_stop_daemon(s.daemon);  // closes the listening socket too
    throw std::runtime_error("the HTTP engine has no poll descriptor");
  }
  s.epoll_fd = info->epoll_fd;
}

HttpEndpoint::~HttpEndpoint() {
  State& s = *state_;
  // The engine closes only connections it holds: those waiting for their
  // caller's owner go back to it first.
  for (Connection* c : s.awaiting_owner) State::resume(*c);
  // Closes the listening socket it was given and every connection; the
  // refusal log then writes its pending counts as it goes.
  if (s.daemon) MHD_stop_daemon(s.daemon);
}

int HttpEndpoint::port() const { return state_->port; }
const HttpEndpointOptions& HttpEndpoint::options() const { return state_->options; }
std::size_t HttpEndpoint::bodies_in_flight() const { return state_->budget.in_flight(); }

void HttpEndpoint::run_once(std::chrono::milliseconds max_wait) {
  State& s = *state_;
  // The engine waits on its own descriptor (and within its own connection
  // timeouts) and then runs: one system call for the wait, not two. The wait
  // ends in time for whatever of ours comes due first.
  long long wait = std::clamp<long long>(max_wait.count(), 0, 60'000);
  const SteadyTime before = Steady::now();
  auto until = [&wait, before](std::optional<SteadyTime> due) {
    if (!due) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - before).count();
    wait = std::min(wait, std::max<long long>(0, left));
  };
  until(s.deadlines.next());
  until(s.log.next_due());
  if (!s.awaiting_owner.empty()) until(s.readings.next());
  MHD_run_wait(s.daemon, static_cast<std::int32_t>(wait));
  if (!s.bodies_came.empty()) s.close_ended_bodies();
  const SteadyTime now = Steady::now();
  if (!s.awaiting_owner.empty()) s.read_awaited_owners(now);
  s.close_late(now);
  s.log.tell_due(now);
}

void HttpEndpoint::wake_on(int fd) {
  // In the engine's own poll set with no connection attached: the engine
  // passes over such an event, and its wait ends.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;
  if (epoll_ctl(state_->epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot watch a descriptor in the serving loop");
}

bool HttpEndpoint::checks_peer_users() const { return state_->checks_callers; }

std::optional<std::string> HttpEndpoint::peer_users_unknown() const {
  const auto& table = state_->table;
  if (!state_->checks_callers || table->source() != SocketTable::Source::None) return std::nullopt;
  return table->blind_reason();
}

void HttpEndpoint::serve(const std::function<std::chrono::milliseconds()>& service,
                         const std::function<bool()>& keep_going) {
  std::chrono::milliseconds wait = service ? service() : std::chrono::milliseconds(1000);
  while (!keep_going || keep_going()) {
    run_once(wait);
    wait = service ? service() : std::chrono::milliseconds(1000);
  }
}

}  // namespace relvo
