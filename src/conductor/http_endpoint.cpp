#include "conductor/http_endpoint.hpp"

#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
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

namespace relvo {

namespace {

// What one request collects across the engine's calls of the handler.
struct RequestState {
  unsigned status = MHD_HTTP_OK;  // anything else: answer with this status, discard the body
  std::string body;
  std::size_t held = 0;       // bytes of `body` counted against the endpoint's budget
  std::size_t announced = 0;  // the Content-Length, when given: the body never needs more
};

const char* status_text(unsigned status) {
  switch (status) {
    case MHD_HTTP_BAD_REQUEST:
      return "Bad Request\n";
    case MHD_HTTP_NOT_FOUND:
      return "Not Found\n";
    case MHD_HTTP_METHOD_NOT_ALLOWED:
      return "Method Not Allowed\n";
    case MHD_HTTP_CONTENT_TOO_LARGE:
      return "Request body too large\n";
    case MHD_HTTP_SERVICE_UNAVAILABLE:
      return "Service Unavailable\n";
    default:
      return "Internal Server Error\n";
  }
}

// Queues an answer; the body is copied (or, for the fixed status texts, not).
MHD_Result queue(MHD_Connection* connection, unsigned status, std::string_view body, const char* content_type,
                 bool persistent = false) {
  MHD_Response* response = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                           persistent ? MHD_RESPMEM_PERSISTENT : MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "POST");
  MHD_Result r = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return r;
}

MHD_Result queue_status(MHD_Connection* connection, unsigned status) {
  const char* text = status_text(status);
  return queue(connection, status, std::string_view(text), "text/plain", true);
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
    std::string text(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (sink && *sink) (*sink)(text);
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

int bound_port(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error(std::string("getsockname: ") + std::strerror(errno));
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

}  // namespace

struct HttpEndpointAccess {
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

  static void on_completed(void* cls, MHD_Connection* /*connection*/, void** con_cls,
                           MHD_RequestTerminationCode /*code*/) noexcept {
    auto* state = static_cast<RequestState*>(*con_cls);
    if (state) release(*static_cast<HttpEndpoint*>(cls), *state);
    delete state;
    *con_cls = nullptr;
  }

  // Gives back the memory of a request's body and its share of the budget.
  static void release(HttpEndpoint& self, RequestState& state) noexcept {
    self.in_flight_ -= state.held;
    state.held = 0;
    std::string().swap(state.body);
  }

  static void note(HttpEndpoint& self, const std::string& message) noexcept {
    try {
      if (self.messages_) self.messages_(message);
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
    return queue_status(connection, status);
  }

  static MHD_Result handle(HttpEndpoint& self, MHD_Connection* connection, const char* url, const char* method,
                           const char* upload_data, size_t* upload_data_size, void** con_cls) {
    const HttpEndpointOptions& options = self.options_;
    auto* state = static_cast<RequestState*>(*con_cls);

    if (!state) {  // headers are in, the body (if any) follows
      state = new RequestState;
      *con_cls = state;
      LengthHeaders lengths;
      MHD_get_connection_values(connection, MHD_HEADER_KIND, &note_length, &lengths);
      if (lengths.differ) return queue_status(connection, MHD_HTTP_BAD_REQUEST);  // the connection then closes
      if (options.path != url) {
        state->status = MHD_HTTP_NOT_FOUND;
      } else if (std::strcmp(method, MHD_HTTP_METHOD_POST) != 0) {
        state->status = MHD_HTTP_METHOD_NOT_ALLOWED;
      } else if (lengths.first) {
        unsigned long long announced = std::strtoull(lengths.first, nullptr, 10);
        if (announced > options.body_limit)
          state->status = MHD_HTTP_CONTENT_TOO_LARGE;
        else
          state->announced = static_cast<std::size_t>(announced);
      }
      return MHD_YES;
    }

    if (*upload_data_size > 0) {  // a chunk of the body; a refused request's body is read and dropped
      const std::size_t n = *upload_data_size;
      *upload_data_size = 0;
      if (state->status != MHD_HTTP_OK) return MHD_YES;
      const std::size_t needed = state->body.size() + n;
      if (needed > options.body_limit) {
        release(self, *state);
        state->status = MHD_HTTP_CONTENT_TOO_LARGE;
        return MHD_YES;
      }
      if (needed > state->body.capacity()) {
        // Doubling, never past the body limit or the announced length; only
        // what is needed when doubling would pass the budget, 503 when even that would.
        const std::size_t most = state->announced ? std::min(options.body_limit, state->announced) : options.body_limit;
        std::size_t grown = std::max(needed, std::min(most, std::max(2 * state->body.capacity(), std::size_t{4096})));
        const std::size_t others = self.in_flight_ - state->held;
        if (others + grown > options.bodies_budget) grown = needed;
        if (others + grown > options.bodies_budget) {
          release(self, *state);
          state->status = MHD_HTTP_SERVICE_UNAVAILABLE;
          note(self, "request refused: the bodies in flight would pass their budget");
          return MHD_YES;
        }
        state->body.reserve(grown);
        self.in_flight_ = self.in_flight_ - state->held + state->body.capacity();
        state->held = state->body.capacity();
      }
      state->body.append(upload_data, n);
      return MHD_YES;
    }

    // The whole request is in: answer it.
    if (state->status != MHD_HTTP_OK) return queue_status(connection, state->status);
    std::string answer = self.handler_(state->body);
    release(self, *state);
    return queue(connection, MHD_HTTP_OK, answer, "text/xml");
  }
};

HttpEndpoint::HttpEndpoint(const std::string& host, CallHandler handler, HttpEndpointOptions options,
                           MessageSink messages)
    : handler_(std::move(handler)), options_(std::move(options)), messages_(std::move(messages)) {
  int family = AF_INET;
  int fd = bind_listen(host, &family);
  try {
    port_ = bound_port(fd);
  } catch (...) {
    close(fd);
    throw;
  }
  unsigned flags = MHD_USE_EPOLL | MHD_USE_ERROR_LOG;
  if (family == AF_INET6) flags |= MHD_USE_IPv6;
  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &HttpEndpointAccess::on_request, this,
                             MHD_OPTION_EXTERNAL_LOGGER, &log_engine_message, static_cast<void*>(&messages_),
                             MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_TIMEOUT, options_.connection_timeout_s,
                             MHD_OPTION_CONNECTION_LIMIT, options_.connection_limit, MHD_OPTION_NOTIFY_COMPLETED,
                             &HttpEndpointAccess::on_completed, static_cast<void*>(this), MHD_OPTION_END);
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
  // timeouts) and then runs: one system call for the wait, not two.
  const long long wait = std::clamp<long long>(max_wait.count(), 0, 60'000);
  MHD_run_wait(daemon_, static_cast<std::int32_t>(wait));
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
