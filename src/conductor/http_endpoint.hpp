// The HTTP side of the report server: HTTP/1.1 with keep-alive and many open
// connections, served by libmicrohttpd in its external-poll mode from the
// calling thread only. Each complete request body on the one accepted path is
// handed to a call handler (the XML-RPC dispatch) and its answer sent back, so
// calls run strictly one after another.
//
// Resources stay bounded whatever clients send: a body grows only as its
// bytes arrive (an announced length reserves nothing), all bodies in flight
// together stay within a budget, idle connections are closed after a short
// time, a request whose header or body comes too slowly is answered 408 and
// closed, and an error or exhausted memory in a callback fails that one
// request (500 or 503), never the engine. A request that announces two
// different lengths gets 400.
//
// A request refused for its size (413) or for want of budget (503) is
// answered as soon as that is known, from its header when it announces its
// length, and its connection closed: the rest of its body is never read.
// When the budget is short, bodies that come slower than a minimum pace are
// cut (408) to make room before a request is refused.
//
// On a loopback address only the server's own user and root are served:
// every other local user's connection is answered 403 as soon as its header
// is in, and closed. Refused connections are logged sparingly: the first of
// each user in full, then one line a minute counting the rest. On any other
// address each client address may hold a limited number of connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "conductor/tcp_peer.hpp"

struct MHD_Daemon;

namespace relvo {

// How long one part of a request (its header, its body) may take to arrive:
// `first` from the start of that part, one second more for every
// `bytes_per_second` bytes of it received, and never more than `most`.
struct ReadingAllowance {
  std::chrono::milliseconds first;
  std::uint64_t bytes_per_second;
  std::optional<std::chrono::milliseconds> most;

  std::chrono::milliseconds for_bytes(std::uint64_t bytes) const;
};

struct HttpEndpointOptions {
  std::string path = "/RPC2";                      // every other path answers 404
  std::size_t body_limit = 8u * 1024u * 1024u;     // larger bodies answer 413
  std::size_t bodies_budget = 64u * 1024u * 1024u; // all bodies in flight; past it 503
  unsigned connection_timeout_s = 5;               // idle or stalled connections are closed
  unsigned connection_limit = 1000;
  // A request's header counts from the connection's start, or from the end
  // of the previous answer on a kept-alive connection; its body from the end
  // of its header. Past its allowance a request is answered 408 and closed.
  ReadingAllowance header_allowance{std::chrono::seconds(20), 500, std::chrono::seconds(40)};
  ReadingAllowance body_allowance{std::chrono::seconds(20), 500, std::chrono::seconds(60)};
  // While the bodies' budget is short, a body that has sent fewer than
  // `min_body_rate` bytes a second over its last two to three `pace_slot`s
  // is cut (408) to make room.
  std::uint64_t min_body_rate = 500;
  std::chrono::milliseconds pace_slot{1000};
  // On a loopback address: serve the connections of every local user, not
  // only those of the server's own user and root.
  bool serve_every_local_user = false;
  // On a loopback address: where the owners of the callers' sockets are read.
  SocketTableSources peer_sources;
  // On a loopback address: refused connections open at once beyond this
  // number are closed without an answer, so other users hold no more slots.
  unsigned refused_connection_limit = 64;
  // After the first refusal of a user, at most one line per this interval
  // counts that user's further refusals.
  std::chrono::milliseconds refusal_log_interval{60'000};
  // On any other address: connections one client address may hold at once.
  unsigned per_address_limit = 256;
};

class HttpEndpoint {
 public:
  // Takes the XML of a call, returns the XML of its answer.
  using CallHandler = std::function<std::string(const std::string& body)>;
  // Receives the HTTP engine's own messages (one line each).
  using MessageSink = std::function<void(const std::string& message)>;

  // Binds a listening socket to `host` with a port that the system picks and
  // starts the HTTP engine on it. Throws std::runtime_error when that fails.
  HttpEndpoint(const std::string& host, CallHandler handler, HttpEndpointOptions options = {},
               MessageSink messages = {});
  ~HttpEndpoint();
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  int port() const { return port_; }
  const HttpEndpointOptions& options() const { return options_; }
  // Bytes held for the bodies of requests not answered yet.
  std::size_t bodies_in_flight() const { return in_flight_; }

  // Whether connections are checked for the user at their other end: on a
  // loopback address unless every local user is to be served.
  bool checks_peer_users() const;
  // When connections are checked but the owner of a peer's socket cannot be
  // read on this system (every loopback caller is then refused): why not.
  std::optional<std::string> peer_users_unknown() const;

  // One turn of the serving loop: waits at most `max_wait` for network
  // activity (less when the engine has a timeout due or a request's reading
  // allowance ends), then lets the engine do all the work that is ready,
  // answering complete requests on the way, and closes the connections whose
  // requests have come too slowly.
  void run_once(std::chrono::milliseconds max_wait);

  // Ends the wait of a turn as soon as descriptor `fd` (an eventfd, a
  // signalfd ...) is readable, so that the caller's `keep_going` is asked at
  // once. Reading it is the caller's business: while it stays readable every
  // turn ends without waiting. Throws std::system_error when it cannot be watched.
  void wake_on(int fd);

  // Serves until `keep_going` returns false. After every turn, also when no
  // request came, `service` runs and returns how long the next wait may last.
  void serve(const std::function<std::chrono::milliseconds()>& service,
             const std::function<bool()>& keep_going = {});

 private:
  friend struct HttpEndpointAccess;
  struct Connections;  // the open connections' reading deadlines and users

  CallHandler handler_;
  HttpEndpointOptions options_;
  MessageSink messages_;
  std::unique_ptr<Connections> connections_;
  MHD_Daemon* daemon_ = nullptr;
  int epoll_fd_ = -1;
  int port_ = 0;
  std::size_t in_flight_ = 0;
};

}  // namespace relvo
