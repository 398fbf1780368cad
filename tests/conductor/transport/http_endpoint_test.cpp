// The HTTP endpoint in process, driven turn by turn from the test's thread:
// failures answered per request, bodies within their budget, two lengths
// refused, idle connections closed, requests that come too slowly cut,
// bodies behind their schedule cut to make room.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "conductor/transport/http_endpoint.hpp"
#include "conductor/transport/tcp_peer.hpp"

namespace relvo {
namespace {

using namespace std::chrono_literals;

class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RawClient() { close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send_text(const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
  // Collects what has arrived; true once the peer has closed.
  bool receive() {
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        received_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) closed_ = true;
      return closed_;
    }
  }
  const std::string& received() const { return received_; }
  int fd() const { return fd_; }
  void clear() { received_.clear(); }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
};

std::string post(std::size_t length, const std::string& body_part = "") {
  return "POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n" + body_part;
}

// Runs turns of the endpoint until `done` holds (or 10 s pass).
bool pump(HttpEndpoint& e, const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    e.run_once(5ms);
  }
  return true;
}

// Runs turns of the endpoint for `how_long`.
void turns(HttpEndpoint& e, std::chrono::milliseconds how_long) {
  auto until = std::chrono::steady_clock::now() + how_long;
  while (std::chrono::steady_clock::now() < until) e.run_once(5ms);
}

bool answered(RawClient& c, const std::string& status) {
  c.receive();
  return c.received().find("\r\n\r\n") != std::string::npos && c.received().starts_with("HTTP/1.1 " + status);
}

std::string echo_size(const std::string& body) { return std::to_string(body.size()); }

// Answered 200 with `echoed`, the size echo_size saw.
bool echoed(RawClient& c, const std::string& size) {
  c.receive();
  return c.received().starts_with("HTTP/1.1 200") && c.received().ends_with("\r\n\r\n" + size);
}

std::string chunked(std::size_t chunks, std::size_t chunk_size) {
  std::string body = "POST /RPC2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", chunk_size);
  for (std::size_t i = 0; i < chunks; ++i) body += size + std::string(chunk_size, 'c') + "\r\n";
  return body + "0\r\n\r\n";
}

// A client that sends its whole request before it reads a byte, as Python's
// and Java's clients do, from a thread of its own while the test runs the
// endpoint: optionally in two parts with a pause between them. Then it reads
// until the server closes.
class WholeSender {
 public:
  WholeSender(int port, std::string request, std::size_t pause_after = std::string::npos,
              std::chrono::milliseconds pause = {})
      : request_(std::move(request)) {
    thread_ = std::thread([this, port, pause_after, pause] { run(port, pause_after, pause); });
  }
  ~WholeSender() { join(); }
  bool done() const { return done_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // After done(): whether every byte went out, what came back, and whether it ended with a reset.
  bool sent_all() const { return sent_all_; }
  const std::string& answer() const { return answer_; }
  bool reset() const { return reset_; }

 private:
  void run(int port, std::size_t pause_after, std::chrono::milliseconds pause) {
    RawClient c(port);
    const timeval patience{30, 0};  // a test that failed stops pumping: give up rather than hang
    setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    std::size_t at = 0;
    sent_all_ = true;
    while (at < request_.size()) {
      if (at == pause_after) std::this_thread::sleep_for(pause);
      const std::size_t end = at < pause_after ? std::min(pause_after, request_.size()) : request_.size();
      const ssize_t n = ::send(c.fd(), request_.data() + at, end - at, MSG_NOSIGNAL);
      if (n <= 0) {
        sent_all_ = false;
        break;
      }
      at += static_cast<std::size_t>(n);
    }
    char buf[65536];
    for (;;) {
      const ssize_t n = recv(c.fd(), buf, sizeof buf, 0);
      if (n > 0) {
        answer_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      reset_ = n < 0;
      break;
    }
    done_ = true;
  }

  std::string request_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  bool sent_all_ = false;
  std::string answer_;
  bool reset_ = false;
};

TEST(HttpEndpointTest, FailuresAreAnsweredForThatRequestAlone) {
  HttpEndpoint e("127.0.0.1", [](const std::string& body) -> std::string {
    if (body == "oom") throw std::bad_alloc();
    if (body == "err") throw std::runtime_error("broken");
    return "<ok/>";
  });
  for (auto [body, status] : {std::pair{"oom", "503"}, {"err", "500"}, {"fine", "200"}}) {
    RawClient c(e.port());
    c.send_text(post(std::string(body).size(), body));
    EXPECT_TRUE(pump(e, [&] { return answered(c, status); })) << body << ": " << c.received();
  }
  EXPECT_EQ(e.bodies_in_flight(), 0u);
}

TEST(HttpEndpointTest, AWatchedDescriptorEndsTheWait) {
  HttpEndpoint e("127.0.0.1", echo_size);
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(fd, 0);
  e.wake_on(fd);
  const std::uint64_t one = 1;
  ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  const auto start = std::chrono::steady_clock::now();
  e.run_once(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The engine still serves afterwards.
  RawClient c(e.port());
  c.send_text(post(3, "abc"));
  EXPECT_TRUE(pump(e, [&] { return answered(c, "200"); })) << c.received();
  close(fd);
}

TEST(HttpEndpointTest, AGrowingBodyHoldsNoMoreThanItsLength) {
  HttpEndpoint e("127.0.0.1", echo_size);
  RawClient c(e.port());
  constexpr std::size_t kLength = 1'000'000, kPiece = 70'001;  // pieces that fit no doubling
  c.send_text(post(kLength));
  std::size_t most = 0;
  for (std::size_t sent = 0; sent < kLength - 1; sent += kPiece) {
    const std::size_t n = std::min(kPiece, kLength - 1 - sent);
    c.send_text(std::string(n, 'x'));
    ASSERT_TRUE(pump(e, [&] {
      most = std::max(most, e.bodies_in_flight());
      return e.bodies_in_flight() >= sent + n;
    }));
  }
  EXPECT_LE(most, kLength);
  c.send_text("x");
  EXPECT_TRUE(pump(e, [&] { return answered(c, "200"); })) << c.received();
}

TEST(HttpEndpointTest, AnAnnouncedLengthIsHeldFromItsHeader) {
  HttpEndpoint e("127.0.0.1", [](const std::string&) { return std::string("<ok/>"); });
  {
    RawClient c(e.port());
    c.send_text(post(8'000'000, std::string(10'000, 'x')));
    EXPECT_TRUE(pump(e, [&] { return e.bodies_in_flight() == 8'000'000; }));
    // A small call is served beside it.
    RawClient small(e.port());
    small.send_text(post(4, "call"));
    EXPECT_TRUE(pump(e, [&] { return answered(small, "200"); })) << small.received();
  }
  // The client went away: its share is given back.
  EXPECT_TRUE(pump(e, [&] { return e.bodies_in_flight() == 0; }));
}

TEST(HttpEndpointTest, SmallCallsFindRoomWhileLargeBodiesHoldTheBudget) {
  HttpEndpointOptions options;
  options.bodies_budget = 300'000;
  options.small_body = 10'000;
  options.kept_for_small = 50'000;
  HttpEndpoint e("127.0.0.1", echo_size, options);
  RawClient a(e.port()), b(e.port());  // all but their last byte: they keep pace
  a.send_text(post(120'000, std::string(119'999, 'a')));
  b.send_text(post(120'000, std::string(119'999, 'b')));
  ASSERT_TRUE(pump(e, [&] { return e.bodies_in_flight() == 240'000; }));
  WholeSender large(e.port(), post(20'000, std::string(20'000, 'l')));  // 260,000 would eat into the kept part
  EXPECT_TRUE(pump(e, [&] { return large.done(); }));
  EXPECT_TRUE(large.answer().starts_with("HTTP/1.1 503 ")) << large.answer();
  for (int i = 0; i < 3; ++i) {
    RawClient small(e.port());
    small.send_text(post(10'000, std::string(10'000, 's')));
    EXPECT_TRUE(pump(e, [&] { return answered(small, "200"); })) << small.received();
  }
}

TEST(HttpEndpointTest, EarlyAnswersReachClientsThatSendTheirWholeBodyFirst) {
  struct Case {
    const char* what;
    std::string request;
    std::size_t pause_after = std::string::npos;  // the client stops for 1.5 s after so many bytes
    const char* status;
    std::size_t held_by_another = 0;  // a body that has sent all but its last byte holds this much meanwhile
  };
  const std::string big(1'000'000, 'b');
  const Case cases[] = {
      {"announced beyond the limit", post(big.size(), big), std::string::npos, "413"},
      {"grown beyond the limit", chunked(40, 10'000), std::string::npos, "413"},
      {"announced beyond the room left", post(90'000, std::string(90'000, 'r')), std::string::npos, "503", 150'000},
      {"grown beyond the room left", chunked(20, 5'000), std::string::npos, "503", 150'000},
      {"slower than its allowance", post(60'000, std::string(60'000, 's')), 20'000, "408"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpEndpointOptions options;
    options.body_limit = 200'000;
    options.bodies_budget = 200'000;
    options.kept_for_small = 0;
    if (c.pause_after != std::string::npos) options.body_allowance = {300ms, 1'000'000, std::nullopt};
    HttpEndpoint e("127.0.0.1", echo_size, options);
    RawClient holder(e.port());
    if (c.held_by_another) {
      holder.send_text(post(c.held_by_another, std::string(c.held_by_another - 1, 'h')));
      ASSERT_TRUE(pump(e, [&] { return e.bodies_in_flight() == c.held_by_another; }));
    }
    WholeSender client(e.port(), c.request, c.pause_after, 1500ms);
    ASSERT_TRUE(pump(e, [&] { return client.done(); }));
    client.join();
    EXPECT_TRUE(client.sent_all());
    EXPECT_TRUE(client.answer().starts_with(std::string("HTTP/1.1 ") + c.status + " ")) << client.answer();
    EXPECT_NE(client.answer().find("Connection: close"), std::string::npos) << client.answer();
    EXPECT_FALSE(client.reset());  // the whole body was read and dropped, then the connection closed
    EXPECT_EQ(e.bodies_in_flight(), c.held_by_another);  // nothing of the refused body is held
  }
}

// Whether the server has closed the connection for good after its answer:
// its write side was shut with the answer, so only a byte sent now tells,
// by the reset that a closed socket answers it with.
bool closed_for_good(HttpEndpoint& e, RawClient& c) {
  for (int i = 0; i < 2; ++i) {
    if (::send(c.fd(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && (errno == EPIPE || errno == ECONNRESET))
      return true;
    turns(e, 50ms);
  }
  return false;
}

TEST(HttpEndpointTest, ALingerEndsAtTheBodysEndOrWithinItsBounds) {
  using Clock = std::chrono::steady_clock;
  HttpEndpointOptions options;
  options.body_limit = 10'000;
  options.linger = {3000ms, 2000ms, 200'000, 50'000};
  HttpEndpoint e("127.0.0.1", echo_size, options);
  auto refused = [&](RawClient& c) { return pump(e, [&] { return answered(c, "413"); }); };
  {  // the body ends: closed then, long before the quiet would close it
    RawClient c(e.port());
    c.send_text(post(30'000, std::string(30'000, 'x')));
    ASSERT_TRUE(refused(c)) << c.received();
    const auto start = Clock::now();
    while (!closed_for_good(e, c) && Clock::now() - start < 5s) turns(e, 20ms);
    EXPECT_LT(Clock::now() - start, 1500ms);
  }
  {  // nothing more comes: closed after the quiet, not before
    RawClient c(e.port());
    c.send_text(post(30'000, "x"));
    ASSERT_TRUE(refused(c)) << c.received();
    turns(e, 1000ms);
    EXPECT_FALSE(closed_for_good(e, c));  // its byte is the last that came: closed 2 s later
    turns(e, 2500ms);
    EXPECT_TRUE(closed_for_good(e, c));
  }
  {  // it trickles on: closed at the whole linger
    RawClient c(e.port());
    const auto start = Clock::now();
    c.send_text(post(150'000, "x"));
    ASSERT_TRUE(refused(c)) << c.received();
    while (!closed_for_good(e, c) && Clock::now() - start < 10s) turns(e, 100ms);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 3000ms);
    EXPECT_LT(took, 10s);
  }
}

// A client that sends a header and then a body without end, as fast as the
// server takes it, from a thread of its own; chunks are sent whole, so that
// the body stays well framed however the sends are cut. It goes on until
// the connection fails or it is stopped, and says how many bytes the
// server's end has taken (acknowledged): what the server read and what its
// socket's buffer holds.
class EndlessSender {
 public:
  EndlessSender(int port, std::string header, bool chunked) {
    thread_ = std::thread([this, port, header = std::move(header), chunked] {
      RawClient c(port);
      fcntl(c.fd(), F_SETFL, fcntl(c.fd(), F_GETFL) | O_NONBLOCK);
      const std::string piece =
          chunked ? "10000\r\n" + std::string(0x10000, 'c') + "\r\n" : std::string(0x10000, 'c');
      const std::string* text = &header;
      std::size_t at = 0;
      while (!stop_) {
        pollfd p{c.fd(), POLLOUT, 0};
        if (poll(&p, 1, 100) > 0) {
          const ssize_t n = ::send(c.fd(), text->data() + at, text->size() - at, MSG_NOSIGNAL);
          if (n < 0 && errno != EAGAIN) break;
          if (n > 0 && (at += static_cast<std::size_t>(n)) == text->size()) {
            text = &piece;
            at = 0;
          }
        }
        acked_ = bytes_acked(c.fd()).value_or(0);
      }
      acked_ = bytes_acked(c.fd()).value_or(0);  // all the server's end took, to the last
      done_ = true;
    });
  }
  ~EndlessSender() {
    stop_ = true;
    thread_.join();
  }
  bool done() const { return done_; }
  std::uint64_t acked() const { return acked_; }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false}, done_{false};
  std::atomic<std::uint64_t> acked_{0};
};

TEST(HttpEndpointTest, ALingerDropsOnlyUpToItsBytes) {
  // The default bounds: 64 MiB of an announced body, 8 MiB of one of unknown
  // length or of a caller who is not served. What the server's end took
  // beyond them lies in its socket's buffer.
  constexpr std::uint64_t kMiB = 1u << 20;
  const std::string length = "Content-Length: 1000000000\r\n\r\n";
  const std::string chunked_body = "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    std::string header;
    bool chunked;
    bool served;  // the caller's user is one the server serves
    std::uint64_t at_least, below;
  };
  const Case cases[] = {
      {"announced beyond the body limit (413)", "POST /RPC2 HTTP/1.1\r\nHost: x\r\n" + length, false, true, 64 * kMiB,
       1024 * kMiB},
      {"grown beyond the body limit (413)", "POST /RPC2 HTTP/1.1\r\nHost: x\r\n" + chunked_body, true, true, 8 * kMiB,
       24 * kMiB},
      {"announced, to another path (404)", "POST /other HTTP/1.1\r\nHost: x\r\n" + length, false, true, 64 * kMiB,
       1024 * kMiB},
      {"of unknown length, with another method (405)", "PUT /RPC2 HTTP/1.1\r\nHost: x\r\n" + chunked_body, true,
       true, 8 * kMiB, 24 * kMiB},
      {"announced, of a caller not served (403)", "POST /RPC2 HTTP/1.1\r\nHost: x\r\n" + length, false, false,
       8 * kMiB, 24 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpEndpointOptions options;
    options.body_limit = 100'000;
    if (!c.served) {  // no owner can be read: no caller is served
      options.peer_sources.sock_diag = false;
      options.peer_sources.proc_net = "/nonexistent";
    }
    HttpEndpoint e("127.0.0.1", echo_size, options);
    EndlessSender sender(e.port(), c.header, c.chunked);
    // Until the connection fails, or the server's end takes nothing more for
    // a second (a closed socket need not answer a client whose window it
    // had filled).
    auto last_change = std::chrono::steady_clock::now();
    std::uint64_t last = 0;
    const auto until = last_change + 60s;
    while (!sender.done() && std::chrono::steady_clock::now() < until &&
           std::chrono::steady_clock::now() - last_change < 1s) {
      e.run_once(5ms);
      if (sender.acked() != last) {
        last = sender.acked();
        last_change = std::chrono::steady_clock::now();
      }
    }
    EXPECT_GE(sender.acked(), c.at_least);
    EXPECT_LT(sender.acked(), c.below);
  }
}

TEST(HttpEndpointTest, OtherPathsMethodsAndCodingsAreAnsweredFromTheirHeader) {
  HttpEndpoint e("127.0.0.1", echo_size);
  {  // a request without a body: answered, and the connection kept for the next
    RawClient c(e.port());
    c.send_text("GET /RPC2 HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(pump(e, [&] { return answered(c, "405"); })) << c.received();
    EXPECT_NE(c.received().find("Allow: POST"), std::string::npos) << c.received();
    c.clear();
    c.send_text(post(4, "call"));
    EXPECT_TRUE(pump(e, [&] { return echoed(c, "4"); })) << c.received();
  }
  struct Case {
    const char* head;
    const char* status;
  };
  // A transfer coding the engine does not read would make a body without end.
  for (const Case& r : {Case{"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", "404"},
                        Case{"DELETE /RPC2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "405"},
                        Case{"POST /RPC2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "501"},
                        Case{"POST /RPC2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", "501"}}) {
    SCOPED_TRACE(r.head);
    RawClient c(e.port());
    c.send_text(r.head);  // the body is still to come
    EXPECT_TRUE(pump(e, [&] { return answered(c, r.status); })) << c.received();
    EXPECT_EQ(c.received().find("Allow: POST") != std::string::npos, std::string(r.status) == "405") << c.received();
  }
}

TEST(HttpEndpointTest, AConnectionIdleAfterAChunkedCallIsClosedWithoutAnAnswer) {
  HttpEndpointOptions options;
  options.connection_timeout_s = 1;
  HttpEndpoint e("127.0.0.1", echo_size, options);
  RawClient c(e.port());
  c.send_text(chunked(3, 1'000));  // its chunks' framing is more than the 3,000 bytes echoed
  ASSERT_TRUE(pump(e, [&] { return echoed(c, "3000"); })) << c.received();
  c.clear();
  EXPECT_TRUE(pump(e, [&] { return c.receive(); }));
  EXPECT_EQ(c.received(), "");  // closed as idle, not answered 408 as a header that came too slowly
}

TEST(HttpEndpointTest, RequestsThatPauseLongerThanTheIdleTimeAreServed) {
  HttpEndpointOptions options;
  options.connection_timeout_s = 1;
  HttpEndpoint e("127.0.0.1", echo_size, options);
  RawClient header(e.port()), body(e.port()), silent(e.port());
  header.send_text("POST /RPC2 HTTP/1.1\r\nHost: x\r\n");
  body.send_text(post(8, "call"));
  turns(e, 1500ms);
  header.send_text("Content-Length: 4\r\n\r\ncall");
  body.send_text("more");
  EXPECT_TRUE(pump(e, [&] { return echoed(header, "4") && echoed(body, "8"); }))
      << header.received() << "\n" << body.received();
  EXPECT_TRUE(silent.receive());  // what brings nothing is closed all the same
  EXPECT_TRUE(silent.received().empty());
}

TEST(HttpEndpointTest, AnAnswerTheClientTakesNothingOfIsClosedWhileOneTakenSlowlyGoesOut) {
  HttpEndpointOptions options;
  options.connection_timeout_s = 1;
  const std::string big(32u << 20, 'a');
  HttpEndpoint e("127.0.0.1", [&](const std::string&) { return big; }, options);
  RawClient stalled(e.port());
  stalled.send_text(post(4, "call"));
  std::atomic<std::size_t> taken{0};
  std::atomic<bool> reading{true};
  std::thread slow_reader([&] {  // takes 4 MiB every 400 ms: 3 s or so for the whole answer
    RawClient c(e.port());
    c.send_text(post(4, "call"));
    std::vector<char> buf(1u << 20);
    while (reading) {
      for (int i = 0; i < 4 && reading; ++i) {
        const ssize_t n = recv(c.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) taken += static_cast<std::size_t>(n);
        if (n == 0) reading = false;
      }
      std::this_thread::sleep_for(400ms);
    }
  });
  const auto until = std::chrono::steady_clock::now() + 20s;
  bool stalled_closed = false;
  while (std::chrono::steady_clock::now() < until && !(stalled_closed && taken > big.size())) {
    turns(e, 100ms);
    if (!stalled_closed) stalled_closed = closed_for_good(e, stalled);
  }
  reading = false;
  slow_reader.join();
  EXPECT_TRUE(stalled_closed);
  EXPECT_GT(taken.load(), big.size());
}

TEST(HttpEndpointTest, AClientReadingALittleAtATimeThroughASmallWindowOutlastsTheEnginesOwnTimer) {
  // Every allowance 1 s: the engine's own timer, at twice the longest, ends a
  // connection on which it moved no byte for 2 s. A client with a receive
  // buffer of 16 KiB that reads 2 KiB every 300 ms never frees enough of it
  // for the server's socket to take more, so the engine writes nothing for
  // far longer than that, while the endpoint's looks find the client reading.
  HttpEndpointOptions options;
  options.connection_timeout_s = 1;
  options.header_allowance = {1s, 1'000'000, 1s};
  options.body_allowance = {1s, 1'000'000, 1s};
  options.linger.total = 1s;
  const std::string big(8u << 20, 'a');
  HttpEndpoint e("127.0.0.1", [&](const std::string&) { return big; }, options);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int window = 16 * 1024;
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(e.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string request = post(4, "call");
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::atomic<std::size_t> taken{0};
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    std::vector<char> buf(1u << 20);
    const auto slowly_until = std::chrono::steady_clock::now() + 7s;
    while (std::chrono::steady_clock::now() < slowly_until) {
      const ssize_t n = recv(fd, buf.data(), 2048, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
      if (n > 0) taken += static_cast<std::size_t>(n);
      std::this_thread::sleep_for(300ms);
    }
    const timeval patience{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    for (;;) {
      const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      taken += static_cast<std::size_t>(n);
      if (taken > big.size()) break;
    }
    ended = true;
  });
  pump(e, [&] { return ended.load(); });
  reader.join();
  close(fd);
  EXPECT_GT(taken.load(), big.size());
}

TEST(HttpEndpointTest, ABodyWhoseClientEndsWithItsLastBytesGivesItsRoomBackAtOnce) {
  // The engine reads a socket until a read comes back short, then waits for
  // its poll: bytes and the client's end that come together between two
  // turns are read as bytes alone. A client that ends after its whole body
  // is answered all the same.
  HttpEndpoint e("127.0.0.1", echo_size);
  const std::string chunked_head = "POST /RPC2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto chunk = [](std::size_t n) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    return size + std::string(n, 'c') + "\r\n";
  };
  struct Case {
    const char* what;
    std::string first, last;  // the last comes with the client's end
    bool whole;
  };
  for (const Case& c : {Case{"announced, unfinished", post(1'000'000, std::string(1000, 'x')), std::string(500, 'y'), false},
                        {"chunked, unfinished", chunked_head + chunk(1000), chunk(500), false},
                        {"announced, whole", post(1500, std::string(1000, 'x')), std::string(500, 'y'), true},
                        {"chunked, whole", chunked_head + chunk(1000), chunk(500) + "0\r\n\r\n", true}}) {
    SCOPED_TRACE(c.what);
    RawClient client(e.port());
    client.send_text(c.first);
    ASSERT_TRUE(pump(e, [&] { return e.bodies_in_flight() > 0; }));
    client.send_text(c.last);
    ASSERT_EQ(shutdown(client.fd(), SHUT_WR), 0);
    std::this_thread::sleep_for(50ms);  // both are in before the next turn
    if (c.whole) {
      EXPECT_TRUE(pump(e, [&] { return echoed(client, "1500"); })) << client.received();
    } else {  // given back and closed long before the body's 20 s
      EXPECT_TRUE(pump(e, [&] { return e.bodies_in_flight() == 0 && client.receive(); }));
    }
  }
}

TEST(HttpEndpointTest, AConnectionClosedInTheTurnItsBodyBytesCameIsForgottenWithIt) {
  // A good chunk and a malformed one in one read: the engine takes the
  // first, answers the second 400 and closes the connection, all in one
  // turn. What is looked at after that turn must not include it (under the
  // sanitizers, a use of the freed connection fails this test).
  HttpEndpoint e("127.0.0.1", echo_size);
  for (int round = 0; round < 5; ++round) {
    RawClient bad(e.port());
    bad.send_text("POST /RPC2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\nzz\r\n");
    EXPECT_TRUE(pump(e, [&] { return bad.receive(); }));
    EXPECT_TRUE(bad.received().starts_with("HTTP/1.1 400 ")) << bad.received();
    EXPECT_EQ(e.bodies_in_flight(), 0u);
  }
}

TEST(HttpEndpointTest, ALengthTheBodyCannotBeHeldToIsRefused) {
  HttpEndpoint e("127.0.0.1", [](const std::string&) { return std::string("<ok/>"); });
  for (const char* head : {"Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
                           "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"}) {
    SCOPED_TRACE(head);
    RawClient c(e.port());
    c.send_text(std::string("POST /RPC2 HTTP/1.1\r\nHost: x\r\n") + head);
    EXPECT_TRUE(pump(e, [&] { return answered(c, "400") && c.receive(); })) << c.received();
  }
}

TEST(HttpEndpointTest, ABodyBehindItsScheduleIsCutToMakeRoomAndHearsIt) {
  // A ceiling of 2 s: a body of 70,000 bytes must bring 3,500 every 100 ms.
  HttpEndpointOptions options;
  options.body_allowance = {2s, 0, 2s};
  options.bodies_budget = 100'000;
  options.kept_for_small = 0;
  for (bool paid : {false, true}) {
    SCOPED_TRACE(paid ? "the first body paid up front" : "the first body stalls");
    HttpEndpoint e("127.0.0.1", echo_size, options);
    RawClient first(e.port());
    first.send_text(post(70'000, std::string(paid ? 60'000 : 10'000, 'f')));
    ASSERT_TRUE(pump(e, [&] { return e.bodies_in_flight() == 70'000; }));
    turns(e, 400ms);  // 14,000 due by now: 10,000 is behind, 60,000 ahead
    WholeSender next(e.port(), post(70'000, std::string(70'000, 'n')));
    ASSERT_TRUE(pump(e, [&] { return next.done(); }));
    if (paid) {
      EXPECT_TRUE(next.answer().starts_with("HTTP/1.1 503 ")) << next.answer();
      first.send_text(std::string(10'000, 'f'));
      EXPECT_TRUE(pump(e, [&] { return answered(first, "200"); })) << first.received();
    } else {
      EXPECT_TRUE(next.answer().starts_with("HTTP/1.1 200 ")) << next.answer();
      // The cut body hears why, and may send the rest of its body, which is dropped.
      EXPECT_TRUE(pump(e, [&] { return answered(first, "408"); })) << first.received();
      first.send_text(std::string(60'000, 'f'));
      EXPECT_TRUE(pump(e, [&] { return first.receive(); }));
    }
  }
}

TEST(HttpEndpointTest, IdleConnectionsAreClosed) {
  HttpEndpointOptions options;
  options.connection_timeout_s = 1;
  HttpEndpoint e(
      "127.0.0.1", [](const std::string&) { return std::string("<ok/>"); }, options);
  RawClient silent(e.port());
  RawClient served(e.port());
  served.send_text(post(4, "call"));
  ASSERT_TRUE(pump(e, [&] { return answered(served, "200"); }));
  EXPECT_FALSE(served.closed());  // kept alive after its answer...
  EXPECT_TRUE(pump(e, [&] { return silent.receive() && served.receive(); }));  // ...until idle too long
}

// Short allowances, hardly extended by bytes, so that slow requests are cut within the test.
HttpEndpointOptions quick_deadlines() {
  HttpEndpointOptions options;
  options.header_allowance = {300ms, 1'000'000, 600ms};
  options.body_allowance = {300ms, 1'000'000, std::nullopt};
  return options;
}

TEST(HttpEndpointTest, SlowHeaderAnswered408) {
  HttpEndpoint e("127.0.0.1", echo_size, quick_deadlines());
  ASSERT_TRUE(e.checks_peer_users());
  const auto start = std::chrono::steady_clock::now();
  RawClient slow(e.port());
  slow.send_text("POST /RP");
  // Another client is served meanwhile.
  RawClient other(e.port());
  other.send_text(post(4, "call"));
  EXPECT_TRUE(pump(e, [&] { return answered(other, "200"); })) << other.received();
  EXPECT_TRUE(pump(e, [&] { return answered(slow, "408") && slow.receive(); })) << slow.received();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(HttpEndpointTest, RequestsThatKeepPaceAreNotCut) {
  HttpEndpointOptions options;
  options.header_allowance = {300ms, 100, 5s};  // one more second for each 100 bytes
  options.body_allowance = {300ms, 100, std::nullopt};
  HttpEndpoint e("127.0.0.1", echo_size, options);
  RawClient paced(e.port());
  const std::string request = "POST /RPC2 HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(400, 'h') +
                              "\r\nContent-Length: 3000\r\n\r\n";
  auto sent = [&](std::size_t done, std::size_t n) { paced.send_text(request.substr(done, n)); };
  // A header of about 470 bytes, 20 bytes every 30 ms (about 670 B/s), then a body of 3,000 bytes,
  // 150 bytes every 100 ms (1,500 B/s): each part takes more than twice its first allowance.
  for (std::size_t done = 0; done < request.size(); done += 20) {
    sent(done, 20);
    turns(e, 30ms);
  }
  for (int i = 0; i < 20; ++i) {
    paced.send_text(std::string(150, 'p'));
    turns(e, 100ms);
  }
  EXPECT_TRUE(pump(e, [&] { return answered(paced, "200"); })) << paced.received();
  EXPECT_TRUE(paced.received().ends_with("3000"));
}

TEST(HttpEndpointTest, KeptAliveHeaderCountsFromLastAnswer) {
  HttpEndpoint e("127.0.0.1", echo_size, quick_deadlines());
  RawClient c(e.port());
  for (int i = 0; i < 4; ++i) {  // 4 x 200 ms: longer than one header's allowance (300 ms)
    c.send_text(post(4, "call"));
    ASSERT_TRUE(pump(e, [&] { return answered(c, "200"); })) << i << ": " << c.received();
    EXPECT_FALSE(c.closed());
    turns(e, 200ms);
    c.clear();
  }
}


TEST(HttpEndpointTest, EarlierRequestsEarnTheNextHeaderNoTime) {
  HttpEndpointOptions options;
  options.header_allowance = {300ms, 100, 5s};  // one more second for each 100 bytes of the header
  HttpEndpoint e("127.0.0.1", echo_size, options);
  RawClient c(e.port());
  c.send_text(post(3'000, std::string(3'000, 'b')));  // 30 s worth of bytes, were they counted
  ASSERT_TRUE(pump(e, [&] { return answered(c, "200"); })) << c.received();
  c.clear();
  const auto start = std::chrono::steady_clock::now();
  c.send_text("POST /RP");
  EXPECT_TRUE(pump(e, [&] { return answered(c, "408") && c.receive(); })) << c.received();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(HttpEndpointTest, RefusalsAreLoggedSparingly) {
  // Connections whose client has gone before they are looked at: their user
  // cannot be told, so they are refused. The first is told in full, the rest counted.
  HttpEndpointOptions options;
  options.refusal_log_interval = 300ms;
  std::vector<std::string> lines;
  HttpEndpoint e("127.0.0.1", echo_size, options, [&](const std::string& m) { lines.push_back(m); });
  ASSERT_TRUE(e.checks_peer_users());
  for (int i = 0; i < 50; ++i) RawClient gone(e.port());
  turns(e, 200ms);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("refused a connection whose local user could not be determined"), std::string::npos)
      << lines[0];
  EXPECT_TRUE(pump(e, [&] { return lines.size() == 2; }));
  EXPECT_EQ(lines.back(), "49 connections whose local user could not be determined refused");
  turns(e, 500ms);
  EXPECT_EQ(lines.size(), 2u);  // nothing more to count, nothing more said
  RawClient served(e.port());
  served.send_text(post(4, "call"));
  EXPECT_TRUE(pump(e, [&] { return answered(served, "200"); })) << served.received();
}

TEST(HttpEndpointTest, CallersAreCheckedWhereverTheirOwnersCanBeRead) {
  HttpEndpointOptions options;
  options.peer_sources.sock_diag = false;  // the text tables of /proc/net only
  {
    HttpEndpoint e("127.0.0.1", echo_size, options);
    EXPECT_EQ(e.peer_users_unknown(), std::nullopt);
    RawClient c(e.port());
    c.send_text(post(4, "call"));
    EXPECT_TRUE(pump(e, [&] { return answered(c, "200"); })) << c.received();
  }
  // Nowhere to read them: every caller is refused, and the endpoint can say why.
  options.peer_sources.proc_net = "/nonexistent";
  HttpEndpoint e("127.0.0.1", echo_size, options);
  ASSERT_TRUE(e.peer_users_unknown().has_value());
  EXPECT_NE(e.peer_users_unknown()->find("/nonexistent/tcp"), std::string::npos) << *e.peer_users_unknown();
  RawClient c(e.port());
  c.send_text(post(4, "call"));
  EXPECT_TRUE(pump(e, [&] { return answered(c, "403"); })) << c.received();
}

TEST(HttpEndpointTest, TheTextTablesAreReadAtOnceForALoneConnectionAndOnceForThoseThatComeTogether) {
  using Clock = std::chrono::steady_clock;
  HttpEndpointOptions options;
  options.peer_sources.sock_diag = false;
  options.peer_table_interval = 5000ms;
  HttpEndpoint e("127.0.0.1", echo_size, options);
  // Connections that come one after another are each looked up once the
  // reading before has had its rest (four times its length), not after the
  // interval of connections that come together.
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    RawClient c(e.port());
    c.send_text(post(4, "call"));
    EXPECT_TRUE(pump(e, [&] { return echoed(c, "4"); })) << c.received();
    EXPECT_LT(Clock::now() - start, 2500ms);
  }
  // Connections that come together are looked up together, the later ones
  // at the next reading; all are served their whole bodies, sent with the
  // header or after it.
  std::vector<std::unique_ptr<RawClient>> together;
  for (int i = 0; i < 20; ++i) {
    together.push_back(std::make_unique<RawClient>(e.port()));
    together.back()->send_text(i % 2 ? post(4, "call") : post(4, ""));
  }
  turns(e, 100ms);
  for (int i = 0; i < 20; i += 2) together[i]->send_text("call");
  for (auto& c : together) EXPECT_TRUE(pump(e, [&] { return echoed(*c, "4"); })) << c->received();
}

TEST(HttpEndpointTest, ARequestWaitingForItsCallersOwnerIsStillBoundByItsDeadline) {
  HttpEndpointOptions options;
  options.peer_sources.sock_diag = false;
  options.peer_table_interval = 60'000ms;
  options.body_allowance = {300ms, 1'000'000, std::nullopt};
  HttpEndpoint e("127.0.0.1", echo_size, options);
  // Connections that come together: once the tables were read for several
  // of them, the next reading is a minute away, and those left hear 408.
  std::vector<std::unique_ptr<RawClient>> together;
  for (int i = 0; i < 20; ++i) {
    together.push_back(std::make_unique<RawClient>(e.port()));
    together.back()->send_text(post(4, "call"));
  }
  int cut = 0;
  for (auto& c : together) {
    ASSERT_TRUE(pump(e, [&] { return answered(*c, "200") || answered(*c, "408"); })) << c->received();
    cut += answered(*c, "408");
  }
  ASSERT_GT(cut, 0);  // readings are spaced now
  RawClient waiting(e.port());
  waiting.send_text(post(10, "0123456789"));
  EXPECT_TRUE(pump(e, [&] { return answered(waiting, "408"); })) << waiting.received();
  EXPECT_TRUE(pump(e, [&] { return closed_for_good(e, waiting); }));
}

}  // namespace
}  // namespace relvo
