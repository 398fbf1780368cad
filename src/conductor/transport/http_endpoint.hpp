// The HTTP side of the report server: HTTP/1.1 with keep-alive and many open
// connections, served by libmicrohttpd in its external-poll mode from the
// calling thread only. Each complete request body on the one accepted path is
// handed to a call handler (the XML-RPC dispatch) and its answer sent back, so
// calls run strictly one after another.
//
// Each connection goes through one life: its request's header is read, then
// its body, then it is answered (and, kept alive, reads its next header);
// or it is answered early and lingers, its remaining bytes read and dropped,
// until it is closed. Resources stay bounded whatever clients send:
// - bodies hold shares of one budget (body_budget.hpp), paid for by
//   keeping to a schedule up to the body allowance's ceiling: a body behind
//   it may be cut (408) to make room, a request whose announced length does
//   not fit even so is answered 503 from its header, one larger than the
//   body limit 413, and calls of at most 64 KiB have a part of the budget
//   that larger bodies never hold (other small calls may fill it);
// - a request whose header or body comes too slowly is answered 408, and
//   idle connections are closed (reading_deadlines.hpp), and so are those
//   whose client takes nothing of its answer: these deadlines and looks,
//   not the engine's own timeout, decide when a connection goes;
// - a request to another path, or with another method than POST, is
//   answered 404 or 405 as soon as its header is in;
// - an error or exhausted memory in a callback fails that one request (500
//   or 503), never the engine;
// - a request that announces two different lengths, or a length and a
//   transfer coding, gets 400 and its connection is closed.
//
// An answer given before the request was read to its end (403, 413, 503, a
// 408 or 413 in mid-body) is written straight to the socket, after which the
// server sends nothing more and reads and drops what still comes, within the
// bounds of LingerBounds: a client that sends its whole body before it reads
// (Python's and Java's clients do) then hears the answer, which a close with
// unread bytes would throw away.
//
// On a loopback address only the server's own user and root are served:
// every other local user's connection is answered 403 as soon as its header
// is in. Where the owners of callers' sockets are read from the text tables
// of /proc/net, a connection that comes after a quiet spell is looked up
// at once, and the others wait for the next reading (TableReadings), so
// that readings take a fifth of the time at most. The
// lines that callers can cause (refusals, cuts, the engine's own messages)
// are logged sparingly (refusal_log.hpp). On any other address each client
// address may hold a limited number of connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "conductor/transport/reading_deadlines.hpp"
#include "conductor/transport/tcp_peer.hpp"

namespace relvo {

struct HttpEndpointOptions {
  std::string path = "/RPC2";                      // every other path answers 404
  std::size_t body_limit = 8u * 1024u * 1024u;     // larger bodies answer 413
  std::size_t bodies_budget = 64u * 1024u * 1024u; // all bodies in flight; past it 503
  std::size_t small_body = 64u * 1024u;            // calls of at most this size ...
  std::size_t kept_for_small = 8u * 1024u * 1024u; // ... have this part, which larger bodies never hold
  // A connection that brings no byte of its next request for so long after
  // its start or its previous answer is closed, and so is one whose answer
  // the client takes nothing of for so long.
  unsigned connection_timeout_s = 5;
  unsigned connection_limit = 1000;
  // A request's header counts from the connection's start, or from the end
  // of the previous answer on a kept-alive connection; its body from the end
  // of its header. Past its allowance a request is answered 408.
  ReadingAllowance header_allowance{std::chrono::seconds(20), 500, std::chrono::seconds(40)};
  ReadingAllowance body_allowance{std::chrono::seconds(20), 500, std::chrono::seconds(60)};
  LingerBounds linger;
  // On a loopback address: serve the connections of every local user, not
  // only those of the server's own user and root.
  bool serve_every_local_user = false;
  // On a loopback address: where the owners of the callers' sockets are read,
  // and, from the text tables, how far apart readings are while connections
  // keep coming (one that comes after a quiet spell is looked up at once).
  SocketTableSources peer_sources;
  std::chrono::milliseconds peer_table_interval{40};
  // On a loopback address: refused connections open at once beyond this
  // number are closed without an answer, so other users hold no more slots.
  unsigned refused_connection_limit = 64;
  // After the first line of a kind (a user's refusal, a budget refusal ...),
  // at most one line per this interval counts the further ones.
  std::chrono::milliseconds refusal_log_interval{60'000};
  // On any other address: connections one client address may hold at once.
  unsigned per_address_limit = 256;
};

class HttpEndpoint {
 public:
  // Takes the XML of a call, returns the XML of its answer.
  using CallHandler = std::function<std::string(const std::string& body)>;
  // Receives the endpoint's and the HTTP engine's messages (one line each).
  using MessageSink = std::function<void(const std::string& message)>;

  // Binds a listening socket to `host` with a port that the system picks and
  // starts the HTTP engine on it. Throws std::runtime_error when that fails.
  HttpEndpoint(const std::string& host, CallHandler handler, HttpEndpointOptions options = {},
               MessageSink messages = {});
  // Closes every connection; counts of refusals not yet written are written.
  ~HttpEndpoint();
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  int port() const;
  const HttpEndpointOptions& options() const;
  // Bytes of the budget held by the bodies of requests not answered yet.
  std::size_t bodies_in_flight() const;

  // Whether connections are checked for the user at their other end: on a
  // loopback address unless every local user is to be served.
  bool checks_peer_users() const;
  // When connections are checked but the owner of a peer's socket cannot be
  // read on this system (every loopback caller is then refused): why not.
  std::optional<std::string> peer_users_unknown() const;

  // One turn of the serving loop: waits at most `max_wait` for network
  // activity (less when a connection's deadline, a count of refusals or a
  // reading of the socket table comes due), then lets the engine do all the
  // work that is ready, answering complete requests on the way, and deals
  // with the connections whose time has come.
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
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace relvo
