#include "conductor/http_endpoint.hpp"

#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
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
#include <map>
#include <new>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "conductor/tcp_peer.hpp"
#include "core/logging.hpp"

namespace relvo {

std::chrono::milliseconds ReadingAllowance::for_bytes(std::uint64_t bytes) const {
  std::chrono::milliseconds allowed = first;
  if (bytes_per_second > 0) {
    // Whole seconds only, as the bytes come; capped long before it could overflow.
    const std::uint64_t seconds = std::min<std::uint64_t>(bytes / bytes_per_second, std::uint64_t{1} << 32);
    allowed += std::chrono::seconds(seconds);
  }
  return most ? std::min(allowed, *most) : allowed;
}

namespace {

// A connection whose reading allowance has run out is checked again this much
// later when it turns out to have earned more time, or when bytes it sent
// wait unread (the server was busy, not the client).
constexpr auto kRecheck = std::chrono::milliseconds(250);

// A body's pace is counted in slots of `pace_slot`: the present one and the
// two before it, out of a ring of four.
constexpr int kPaceSlots = 4;
constexpr int kPaceCounted = 3;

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
    default:
      return "Internal Server Error\n";
  }
}

// An answer written straight to the socket, for a connection whose request
// is given up while it is read: nothing has been sent on it meanwhile.
std::string direct_answer(unsigned status) {
  const std::string_view text = status_text(status);
  std::string reason(text.substr(0, text.size() - 1));
  if (status == MHD_HTTP_CONTENT_TOO_LARGE) reason = "Content Too Large";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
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
  const char* text = status_text(status);
  return queue(connection, status, std::string_view(text), "text/plain", true, closing);
}

// Collects the Content-Length headers of a request: true when two differ.
struct LengthHeaders {
  const char* first = nullptr;
  bool differ = false;
};

MHD_Result note_length(void* cls, MHD_ValueKind /*kind*/, const char* key, const char* value) {
  auto* seen = static_cast<LengthHeaders*>(cls);
  if (key && value && strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
    if (!seen->first)
      seen->first = value;
    else if (std::strcmp(seen->first, value) != 0)
      seen->differ = true;
  }
  return MHD_YES;
}

void log_engine_message(void* cls, const char* format, va_list ap) {
  auto* sink = static_cast<HttpEndpoint::MessageSink*>(cls);
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, format, ap);
  try {
    std::string_view text(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (sink && *sink) (*sink)(loggable(text));
  } catch (...) {  // a message that cannot be written is dropped; nothing unwinds through the engine
  }
}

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

int port_of(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
}

}  // namespace

// The open connections: their reading deadlines in time order, so that a
// turn looks only at those due, the users at their other ends, the bodies
// that hold a share of the budget, and the tally of refused connections.
struct HttpEndpoint::Connections {
  using Steady = std::chrono::steady_clock;
  static constexpr std::size_t kNotHolding = ~std::size_t{0};
  struct Open;

  // What one request collects across the engine's calls of the handler.
  struct Request {
    unsigned status = MHD_HTTP_OK;  // anything else: answer with this status, discard the body
    std::string body;
    std::size_t held = 0;       // bytes of `body` counted against the endpoint's budget
    std::size_t announced = 0;  // the Content-Length, when given: the body never needs more
    Open* connection = nullptr;
  };

  // Bytes of a body that arrived in one pace slot.
  struct PaceSlot {
    std::int64_t slot = -1;
    std::uint64_t bytes = 0;
  };

  // What the endpoint knows of one open connection, from its start to its close.
  struct Open {
    enum class Phase { Header, Body, Answer };
    int fd = -1;
    Phase phase = Phase::Header;
    Steady::time_point since;       // when the header or body began
    std::uint64_t consumed = 0;     // bytes of the connection's earlier requests, headers and bodies
    std::uint64_t header_bytes = 0; // the present request's header, once it is in
    std::uint64_t body_bytes = 0;   // bytes of the body received so far
    PaceSlot pace[kPaceSlots];      // the body's recent bytes, by slot
    Request* request = nullptr;     // the request being read, once the handler has seen it
    bool refused = false;           // a local user that is not served: 403
    bool cut = false;               // answered while read, or closed: nothing more is answered
    std::size_t holder_at = kNotHolding;  // its place among the holders of the budget
    // When to look at the connection next: never later than its present
    // part's deadline, possibly earlier (a part that began since keeps the
    // earlier look), so that a request costs no work on the time-ordered map.
    std::optional<std::multimap<Steady::time_point, Open*>::iterator> deadline;
  };

  // Refused connections of one user (or of users that could not be told).
  struct Tally {
    Steady::time_point last_line;
    std::uint64_t untold = 0;  // refused since the last line
  };

  std::optional<SocketTable> table;  // only while peers are checked
  sockaddr_storage local{};          // the listening address: the local end of every connection
  uid_t own_user = 0;
  std::multimap<Steady::time_point, Open*> deadlines;
  std::vector<Open*> holders;  // connections whose body holds a share of the budget
  unsigned refused_open = 0;
  std::map<std::int64_t, Tally> tallies;  // by uid; -1 for a user that could not be determined
  std::uint64_t untold = 0;               // in all tallies
  Steady::time_point next_tally_check;
};

struct HttpEndpointAccess {
  using Steady = HttpEndpoint::Connections::Steady;
  using RequestState = HttpEndpoint::Connections::Request;
  using Connection = HttpEndpoint::Connections::Open;
  using Tally = HttpEndpoint::Connections::Tally;

  // The engine's request callback. Nothing may unwind through the engine: a
  // failure, exhausted memory included, is answered for this request alone.
  static MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                               const char* /*version*/, const char* upload_data, size_t* upload_data_size,
                               void** con_cls) noexcept {
    auto& self = *static_cast<HttpEndpoint*>(cls);
    try {
      return handle(self, connection, url, method, upload_data, upload_data_size, con_cls);
    } catch (const std::bad_alloc&) {
      return fail(self, connection, *con_cls, upload_data_size, MHD_HTTP_SERVICE_UNAVAILABLE, "out of memory");
    } catch (const std::exception& e) {
      return fail(self, connection, *con_cls, upload_data_size, MHD_HTTP_INTERNAL_SERVER_ERROR, e.what());
    } catch (...) {
      return fail(self, connection, *con_cls, upload_data_size, MHD_HTTP_INTERNAL_SERVER_ERROR, "unknown error");
    }
  }

  static void on_completed(void* cls, MHD_Connection* connection, void** con_cls,
                           MHD_RequestTerminationCode code) noexcept {
    auto& self = *static_cast<HttpEndpoint*>(cls);
    auto* state = static_cast<RequestState*>(*con_cls);
    if (state) release(self, *state);
    delete state;
    *con_cls = nullptr;
    if (Connection* c = connection_of(connection)) {
      c->request = nullptr;
      // The answer is out: on a kept-alive connection the next request's header counts from now.
      if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK && !c->cut) {
        c->consumed += c->header_bytes + c->body_bytes;
        try {
          begin_header(self, *c);
        } catch (...) {  // exhausted memory: the connection is closed rather than left unwatched
          cut(self, *c, 0);
        }
      }
    }
  }

  // The engine's connection callback: a connection starts (its user is
  // checked and its header's allowance begins) or closes.
  static void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                            MHD_ConnectionNotificationCode code) noexcept {
    auto& self = *static_cast<HttpEndpoint*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      auto* c = static_cast<Connection*>(*socket_context);
      *socket_context = nullptr;
      if (!c) return;
      disarm(self, *c);
      if (c->request) {  // its request state outlives it until the engine completes it
        release(self, *c->request);
        c->request->connection = nullptr;
      }
      if (c->refused) --self.connections_->refused_open;
      delete c;
      return;
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info) return;  // no socket to reach: the handler refuses its requests
    const int fd = info->connect_fd;
    Connection* c = new (std::nothrow) Connection;
    if (!c) {
      shutdown(fd, SHUT_RDWR);  // nothing to keep its deadlines in: the engine closes it
      return;
    }
    c->fd = fd;
    *socket_context = c;
    try {
      if (self.checks_peer_users()) check_peer(self, connection, *c);
      if (!c->cut) begin_header(self, *c);
    } catch (...) {  // exhausted memory: the connection is closed rather than left unwatched
      cut(self, *c, 0);
    }
  }

  // Serves the server's own user and root; answers every other local user
  // 403, or, while too many refused connections are open, closes at once.
  static void check_peer(HttpEndpoint& self, MHD_Connection* connection, Connection& c) {
    auto& book = *self.connections_;
    const MHD_ConnectionInfo* address = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const PeerOwner owner = address && address->client_addr
                                ? book.table->owner_of_peer(reinterpret_cast<const sockaddr*>(&book.local),
                                                            address->client_addr)
                                : PeerOwner{std::nullopt, "the engine does not say who is calling"};
    if (owner.uid && (*owner.uid == book.own_user || *owner.uid == 0)) return;
    c.refused = true;
    ++book.refused_open;
    std::string who = owner.uid ? "of local user " + std::to_string(*owner.uid)
                                : "whose local user could not be determined (" + owner.problem + ")";
    const std::int64_t key = owner.uid ? static_cast<std::int64_t>(*owner.uid) : -1;
    if (book.refused_open > self.options_.refused_connection_limit) {
      tell_refusal(self, key, [&] {
        return "closed a connection " + who + " at once: " +
               std::to_string(self.options_.refused_connection_limit) + " refused connections are open";
      });
      cut(self, c, 0);
      return;
    }
    tell_refusal(self, key, [&] {
      return "refused a connection " + who + ": only user " + std::to_string(book.own_user) +
             " and root are served on a loopback address";
    });
  }

  // ---- the refusal log -------------------------------------------------------

  // Logs a user's first refused connection in full (`line`); the later ones
  // are counted, one line per interval at most.
  template <class Line>
  static void tell_refusal(HttpEndpoint& self, std::int64_t key, const Line& line) {
    auto& book = *self.connections_;
    const auto now = Steady::now();
    auto [it, first] = book.tallies.try_emplace(key);
    if (first) {
      it->second.last_line = now;
      note(self, line());
      return;
    }
    ++it->second.untold;
    ++book.untold;
    if (now - it->second.last_line >= self.options_.refusal_log_interval) tell_count(self, it->first, it->second, now);
  }

  static void tell_count(HttpEndpoint& self, std::int64_t key, Tally& tally, Steady::time_point now) {
    auto& book = *self.connections_;
    const std::uint64_t n = tally.untold;
    book.untold -= n;
    tally.untold = 0;
    tally.last_line = now;
    const std::string connections = std::to_string(n) + (n == 1 ? " connection " : " connections ");
    note(self, key >= 0 ? connections + "of uid " + std::to_string(key) + " refused"
                        : connections + "whose local user could not be determined refused");
  }

  // Writes the counts that are due; looks at most once a second.
  static void tell_counts(HttpEndpoint& self) {
    auto& book = *self.connections_;
    if (book.untold == 0) return;
    const auto now = Steady::now();
    if (now < book.next_tally_check) return;
    book.next_tally_check = now + std::chrono::seconds(1);
    for (auto& [key, tally] : book.tallies)
      if (tally.untold > 0 && now - tally.last_line >= self.options_.refusal_log_interval)
        tell_count(self, key, tally, now);
  }

  static Connection* connection_of(MHD_Connection* connection) noexcept {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Connection*>(info->socket_context) : nullptr;
  }

  // ---- reading deadlines ---------------------------------------------------

  static void arm(HttpEndpoint& self, Connection& c, Steady::time_point when) {
    disarm(self, c);
    c.deadline = self.connections_->deadlines.emplace(when, &c);
  }

  static void disarm(HttpEndpoint& self, Connection& c) noexcept {
    if (c.deadline) self.connections_->deadlines.erase(*c.deadline);
    c.deadline.reset();
  }

  // Looks at the connection by `when` at the latest: an earlier look stays.
  static void arm_by(HttpEndpoint& self, Connection& c, Steady::time_point when) {
    if (!c.deadline || (*c.deadline)->first > when) arm(self, c, when);
  }

  static void begin_header(HttpEndpoint& self, Connection& c) {
    c.phase = Connection::Phase::Header;
    c.since = Steady::now();
    c.header_bytes = 0;
    c.body_bytes = 0;
    arm_by(self, c, c.since + self.options_.header_allowance.first);
  }

  static void begin_body(HttpEndpoint& self, Connection& c, MHD_Connection* connection) {
    const MHD_ConnectionInfo* header = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    c.header_bytes = header ? header->header_size : 0;
    c.phase = Connection::Phase::Body;
    c.since = Steady::now();
    c.body_bytes = 0;
    for (auto& slot : c.pace) slot = {};
    arm_by(self, c, c.since + self.options_.body_allowance.first);
  }

  // An answer is being queued: sending it has no reading deadline, and no
  // 408 may be written into it (a look that comes meanwhile finds nothing to do).
  static void answering(Connection& c) noexcept { c.phase = Connection::Phase::Answer; }

  // When the connection's present allowance ends, by the bytes it has sent.
  // Only here, when a deadline comes due, is the socket asked how many bytes
  // it has received: the header's are those beyond the earlier requests'.
  static Steady::time_point due(const HttpEndpoint& self, const Connection& c) {
    if (c.phase == Connection::Phase::Body) return c.since + self.options_.body_allowance.for_bytes(c.body_bytes);
    const std::uint64_t now_received = bytes_received(c.fd).value_or(c.consumed);
    const std::uint64_t bytes = now_received > c.consumed ? now_received - c.consumed : 0;
    return c.since + self.options_.header_allowance.for_bytes(bytes);
  }

  // Gives up the connection's request: answers `status` on the socket (none
  // for 0) and shuts it, after which the engine closes the connection on its
  // next turn; the body read so far is given back at once.
  static void cut(HttpEndpoint& self, Connection& c, unsigned status) noexcept {
    c.cut = true;
    disarm(self, c);
    if (c.request) {
      release(self, *c.request);
      if (status) c.request->status = status;
    }
    if (status) {
      try {
        const std::string answer = direct_answer(status);
        (void)send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      } catch (...) {  // exhausted memory: closed without an answer
      }
    }
    shutdown(c.fd, SHUT_RDWR);
  }

  // Closes the connections whose requests have come too slowly. Only those
  // due are looked at: the others wait in time order.
  static void close_late(HttpEndpoint& self) {
    auto& deadlines = self.connections_->deadlines;
    const auto now = Steady::now();
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
      Connection& c = *deadlines.begin()->second;
      disarm(self, c);
      if (c.phase == Connection::Phase::Answer) continue;  // looked at again when its next request begins
      try {
        const auto until = due(self, c);
        if (until > now)
          arm(self, c, std::max(until, now + kRecheck));
        else if (unread_bytes(c.fd) > 0)
          arm(self, c, now + kRecheck);  // what it sent waits for the server: not the client's delay
        else
          cut(self, c, MHD_HTTP_REQUEST_TIMEOUT);
      } catch (...) {  // exhausted memory: the connection is closed rather than left unwatched
        cut(self, c, MHD_HTTP_REQUEST_TIMEOUT);
      }
    }
  }

  // ---- the bodies' budget --------------------------------------------------

  static std::int64_t pace_slot(const HttpEndpoint& self, Steady::time_point t) {
    return t.time_since_epoch() / self.options_.pace_slot;
  }

  static void count_pace(const HttpEndpoint& self, Connection& c, std::size_t bytes) {
    const std::int64_t now = pace_slot(self, Steady::now());
    auto& slot = c.pace[static_cast<std::size_t>(now % kPaceSlots)];
    if (slot.slot != now) slot = {now, 0};
    slot.bytes += bytes;
  }

  // A body that has been read for three slots at least and sent fewer bytes
  // in its last slots than the minimum pace asks for two of them.
  static bool too_slow(const HttpEndpoint& self, const Connection& c, Steady::time_point now) {
    if (c.phase != Connection::Phase::Body || c.cut || now - c.since < kPaceCounted * self.options_.pace_slot)
      return false;
    const std::int64_t present = pace_slot(self, now);
    std::uint64_t bytes = 0;
    for (const auto& slot : c.pace)
      if (slot.slot > present - kPaceCounted && slot.slot <= present) bytes += slot.bytes;
    const double wanted = static_cast<double>(self.options_.min_body_rate) * (kPaceCounted - 1) *
                          std::chrono::duration<double>(self.options_.pace_slot).count();
    return static_cast<double>(bytes) < wanted;
  }

  // Whether `bytes` more fit in the budget; when not, the bodies that come
  // too slowly (and whose bytes do not wait unread, the server's delay) are
  // cut to make room first.
  static bool make_room(HttpEndpoint& self, const Connection& asking, std::size_t bytes) {
    auto fits = [&] { return self.in_flight_ <= self.options_.bodies_budget &&
                             bytes <= self.options_.bodies_budget - self.in_flight_; };
    if (fits()) return true;
    const auto now = Steady::now();
    std::vector<Connection*> slow;
    for (Connection* c : self.connections_->holders)
      if (c != &asking && too_slow(self, *c, now) && unread_bytes(c->fd) == 0) slow.push_back(c);
    for (Connection* c : slow) cut(self, *c, MHD_HTTP_REQUEST_TIMEOUT);
    return fits();
  }

  // ---- requests ------------------------------------------------------------

  static void hold(HttpEndpoint& self, Connection& c) {
    auto& holders = self.connections_->holders;
    if (c.holder_at != HttpEndpoint::Connections::kNotHolding) return;
    holders.push_back(&c);
    c.holder_at = holders.size() - 1;
  }

  static void unhold(HttpEndpoint& self, Connection& c) noexcept {
    auto& holders = self.connections_->holders;
    if (c.holder_at == HttpEndpoint::Connections::kNotHolding) return;
    holders[c.holder_at] = holders.back();
    holders[c.holder_at]->holder_at = c.holder_at;
    holders.pop_back();
    c.holder_at = HttpEndpoint::Connections::kNotHolding;
  }

  // Gives back the memory of a request's body and its share of the budget.
  static void release(HttpEndpoint& self, RequestState& state) noexcept {
    self.in_flight_ -= state.held;
    if (state.connection) unhold(self, *state.connection);
    state.held = 0;
    std::string().swap(state.body);
  }

  static void note(HttpEndpoint& self, const std::string& message) noexcept {
    try {
      if (self.messages_) self.messages_(loggable(message));
    } catch (...) {  // a message that cannot be written is dropped
    }
  }

  // Answers a request whose handling threw; while its body still comes, the
  // rest is read and dropped first. Without a request state (it could not be
  // made) the engine closes the connection.
  static MHD_Result fail(HttpEndpoint& self, MHD_Connection* connection, void* con_cls, size_t* upload_data_size,
                         unsigned status, const char* why) noexcept {
    note(self, std::string("request failed: ") + why);
    auto* state = static_cast<RequestState*>(con_cls);
    if (!state) return MHD_NO;
    release(self, *state);
    state->status = status;
    if (*upload_data_size > 0) {
      *upload_data_size = 0;
      return MHD_YES;
    }
    if (Connection* conn = connection_of(connection)) answering(*conn);
    return queue_status(connection, status);
  }

  // Answers a request from its header alone and closes its connection: its
  // body is never read.
  static MHD_Result refuse(HttpEndpoint& self, MHD_Connection* connection, Connection& conn, unsigned status) {
    conn.request->status = status;
    answering(conn);
    return queue_status(connection, status, true);
  }

  static void budget_refusal(HttpEndpoint& self) {
    note(self, "request refused: the bodies in flight would pass their budget");
  }

  static MHD_Result handle(HttpEndpoint& self, MHD_Connection* connection, const char* url, const char* method,
                           const char* upload_data, size_t* upload_data_size, void** con_cls) {
    const HttpEndpointOptions& options = self.options_;
    auto* state = static_cast<RequestState*>(*con_cls);
    Connection* conn = connection_of(connection);
    // A connection that could not be watched, or that was shut, gets no answer.
    if (!conn || conn->cut) {
      if (*upload_data_size > 0) {
        *upload_data_size = 0;
        return MHD_YES;
      }
      return MHD_NO;
    }

    if (!state) {  // headers are in, the body (if any) follows
      state = new RequestState;
      state->connection = conn;
      *con_cls = state;
      conn->request = state;
      begin_body(self, *conn, connection);
      if (conn->refused) return refuse(self, connection, *conn, MHD_HTTP_FORBIDDEN);
      LengthHeaders lengths;
      MHD_get_connection_values(connection, MHD_HEADER_KIND, &note_length, &lengths);
      if (lengths.differ) {
        answering(*conn);
        return queue_status(connection, MHD_HTTP_BAD_REQUEST);  // the connection then closes
      } else if (options.path != url) {
        state->status = MHD_HTTP_NOT_FOUND;
      } else if (std::strcmp(method, MHD_HTTP_METHOD_POST) != 0) {
        state->status = MHD_HTTP_METHOD_NOT_ALLOWED;
      } else if (lengths.first) {
        unsigned long long announced = std::strtoull(lengths.first, nullptr, 10);
        if (announced > options.body_limit) return refuse(self, connection, *conn, MHD_HTTP_CONTENT_TOO_LARGE);
        if (!make_room(self, *conn, static_cast<std::size_t>(announced))) {
          budget_refusal(self);
          return refuse(self, connection, *conn, MHD_HTTP_SERVICE_UNAVAILABLE);
        }
        state->announced = static_cast<std::size_t>(announced);
      }
      return MHD_YES;
    }

    if (*upload_data_size > 0) {  // a chunk of the body; that of a request answered 404 or 405 is dropped
      const std::size_t n = *upload_data_size;
      *upload_data_size = 0;
      conn->body_bytes += n;
      count_pace(self, *conn, n);
      if (state->status != MHD_HTTP_OK) return MHD_YES;
      const std::size_t needed = state->body.size() + n;
      if (needed > options.body_limit) {
        cut(self, *conn, MHD_HTTP_CONTENT_TOO_LARGE);
        return MHD_YES;
      }
      if (needed > state->body.capacity()) {
        // Doubling, never past the body limit or the announced length; only
        // what is needed when doubling would pass the budget, 503 when even
        // that would after the slow bodies made room.
        const std::size_t most = state->announced ? std::min(options.body_limit, state->announced) : options.body_limit;
        std::size_t grown = std::max(needed, std::min(most, std::max(2 * state->body.capacity(), std::size_t{4096})));
        const std::size_t others = self.in_flight_ - state->held;
        if (others + grown > options.bodies_budget) grown = needed;
        if (others + grown > options.bodies_budget && !make_room(self, *conn, grown - state->held)) {
          budget_refusal(self);
          cut(self, *conn, MHD_HTTP_SERVICE_UNAVAILABLE);
          return MHD_YES;
        }
        // Into a new string: reserve() on a string that holds bytes may round
        // up to twice its capacity, past the limit and the budget.
        hold(self, *conn);
        std::string body;
        body.reserve(grown);
        body.append(state->body);
        state->body.swap(body);
        self.in_flight_ = self.in_flight_ - state->held + state->body.capacity();
        state->held = state->body.capacity();
      }
      state->body.append(upload_data, n);
      return MHD_YES;
    }

    // The whole request is in: answer it.
    answering(*conn);
    if (state->status != MHD_HTTP_OK) return queue_status(connection, state->status);
    std::string answer = self.handler_(state->body);
    release(self, *state);
    return queue(connection, MHD_HTTP_OK, answer, "text/xml");
  }
};

HttpEndpoint::HttpEndpoint(const std::string& host, CallHandler handler, HttpEndpointOptions options,
                           MessageSink messages)
    : handler_(std::move(handler)),
      options_(std::move(options)),
      messages_(std::move(messages)),
      connections_(std::make_unique<Connections>()) {
  int family = AF_INET;
  int fd = bind_listen(host, &family);
  bool loopback = false;
  try {
    const sockaddr_storage address = bound_address(fd);
    port_ = port_of(address);
    loopback = is_loopback_address(reinterpret_cast<const sockaddr*>(&address));
    if (loopback && !options_.serve_every_local_user) {
      connections_->local = address;
      connections_->table.emplace(reinterpret_cast<const sockaddr*>(&connections_->local), options_.peer_sources);
      connections_->own_user = geteuid();
    }
  } catch (...) {
    close(fd);
    throw;
  }
  // On a loopback address every client comes from the same address, so a
  // limit per address would only be a lower connection limit: none (0) there.
  const unsigned per_address = loopback ? 0u : options_.per_address_limit;
  unsigned flags = MHD_USE_EPOLL | MHD_USE_ERROR_LOG;
  if (family == AF_INET6) flags |= MHD_USE_IPv6;
  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &HttpEndpointAccess::on_request, this,
                             MHD_OPTION_EXTERNAL_LOGGER, &log_engine_message, static_cast<void*>(&messages_),
                             MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_TIMEOUT, options_.connection_timeout_s,
                             MHD_OPTION_CONNECTION_LIMIT, options_.connection_limit, MHD_OPTION_NOTIFY_COMPLETED,
                             &HttpEndpointAccess::on_completed, static_cast<void*>(this), MHD_OPTION_NOTIFY_CONNECTION,
                             &HttpEndpointAccess::on_connection, static_cast<void*>(this),
                             MHD_OPTION_PER_IP_CONNECTION_LIMIT, per_address, MHD_OPTION_END);
  if (!daemon_) {
    close(fd);
    throw std::runtime_error("cannot start the HTTP engine on host '" + host + "'");
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
  if (!info) {
    MHD_stop_daemon(daemon_);  // closes the listening socket too
    throw std::runtime_error("the HTTP engine has no poll descriptor");
  }
  epoll_fd_ = info->epoll_fd;
}

HttpEndpoint::~HttpEndpoint() {
  if (daemon_) MHD_stop_daemon(daemon_);  // closes the listening socket it was given
}

void HttpEndpoint::run_once(std::chrono::milliseconds max_wait) {
  // The engine waits on its own descriptor (and within its own connection
  // timeouts) and then runs: one system call for the wait, not two. The wait
  // ends in time for the earliest reading deadline.
  long long wait = std::clamp<long long>(max_wait.count(), 0, 60'000);
  if (!connections_->deadlines.empty()) {
    const auto until = connections_->deadlines.begin()->first - std::chrono::steady_clock::now();
    wait = std::min(wait, std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(until).count()));
  }
  if (connections_->untold > 0) wait = std::min(wait, 1000LL);  // counts of refusals come due
  MHD_run_wait(daemon_, static_cast<std::int32_t>(wait));
  HttpEndpointAccess::close_late(*this);
  HttpEndpointAccess::tell_counts(*this);
}

void HttpEndpoint::wake_on(int fd) {
  // In the engine's own poll set with no connection attached: the engine
  // passes over such an event, and its wait ends.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot watch a descriptor in the serving loop");
}

bool HttpEndpoint::checks_peer_users() const { return connections_->table.has_value(); }

std::optional<std::string> HttpEndpoint::peer_users_unknown() const {
  if (!connections_->table || connections_->table->source() != SocketTable::Source::None) return std::nullopt;
  return connections_->table->blind_reason();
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
