// The HTTP endpoint in process, driven turn by turn from the test's thread:
// failures answered per request, bodies within their budget, two lengths
// refused, idle connections closed, requests that come too slowly cut.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "conductor/http_endpoint.hpp"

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

TEST(HttpEndpointTest, AnAnnouncedLengthReservesNothing) {
  HttpEndpoint e("127.0.0.1", [](const std::string&) { return std::string("<ok/>"); });
  {
    RawClient c(e.port());
    c.send_text(post(8'000'000, std::string(10'000, 'x')));
    ASSERT_TRUE(pump(e, [&] { return e.bodies_in_flight() >= 10'000; }));
    EXPECT_LE(e.bodies_in_flight(), 20'000u);  // what came, grown at most twofold
  }
  // The client went away: its body is given back.
  EXPECT_TRUE(pump(e, [&] { return e.bodies_in_flight() == 0; }));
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

TEST(HttpEndpointTest, BodiesInFlightStayWithinTheirBudget) {
  HttpEndpointOptions options;
  options.bodies_budget = 100'000;
  HttpEndpoint e(
      "127.0.0.1", [](const std::string& body) { return std::to_string(body.size()); }, options);
  RawClient a(e.port()), b(e.port());
  a.send_text(post(70'000, std::string(60'000, 'a')));
  ASSERT_TRUE(pump(e, [&] { return e.bodies_in_flight() >= 60'000; }));
  EXPECT_LE(e.bodies_in_flight(), 70'000u);  // never more than announced
  // A second body cannot fit beside the first: refused, the first goes on.
  b.send_text(post(70'000, std::string(70'000, 'b')));
  EXPECT_TRUE(pump(e, [&] { return answered(b, "503"); })) << b.received();
  a.send_text(std::string(10'000, 'a'));
  EXPECT_TRUE(pump(e, [&] { return answered(a, "200"); })) << a.received();
  EXPECT_TRUE(a.received().ends_with("70000"));
  EXPECT_EQ(e.bodies_in_flight(), 0u);
  // With the budget free again, the same body passes.
  RawClient c(e.port());
  c.send_text(post(70'000, std::string(70'000, 'c')));
  EXPECT_TRUE(pump(e, [&] { return answered(c, "200"); })) << c.received();
}

TEST(HttpEndpointTest, TwoDifferentLengthsAreRefused) {
  HttpEndpoint e("127.0.0.1", [](const std::string&) { return std::string("<ok/>"); });
  RawClient c(e.port());
  c.send_text("POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!");
  EXPECT_TRUE(pump(e, [&] { return answered(c, "400") && c.receive(); })) << c.received();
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

TEST(HttpEndpointTest, AllowanceGrowsWithBytes) {
  const ReadingAllowance header = HttpEndpointOptions{}.header_allowance, body = HttpEndpointOptions{}.body_allowance;
  struct Case {
    const ReadingAllowance& rule;
    std::uint64_t bytes;
    std::chrono::milliseconds allowed;
  };
  for (const Case& c : {Case{header, 0, 20s}, {header, 499, 20s}, {header, 500, 21s}, {header, 10'499, 40s},
                        {header, 10'000, 40s}, {header, 1'000'000, 40s}, {body, 0, 20s}, {body, 1'000, 22s},
                        {body, 19'999, 59s}, {body, 20'000, 60s}, {body, 8'000'000, 60s},
                        {body, ~std::uint64_t{0}, 60s}, {ReadingAllowance{1s, 0, std::nullopt}, 5'000, 1s},
                        {ReadingAllowance{1s, 1, std::nullopt}, ~std::uint64_t{0}, 1s + std::chrono::seconds(1ull << 32)}}) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes");
    EXPECT_EQ(c.rule.for_bytes(c.bytes), c.allowed);
  }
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

TEST(HttpEndpointTest, SlowBodyCutBudgetFreed) {
  HttpEndpointOptions options = quick_deadlines();
  options.bodies_budget = 100'000;
  HttpEndpoint e("127.0.0.1", echo_size, options);
  RawClient slow(e.port()), other(e.port());
  slow.send_text(post(70'000, std::string(60'000, 's')));
  ASSERT_TRUE(pump(e, [&] { return e.bodies_in_flight() >= 60'000; }));
  other.send_text(post(70'000, std::string(70'000, 'o')));  // cannot fit beside it
  EXPECT_TRUE(pump(e, [&] { return answered(other, "503"); })) << other.received();
  // The slow body is cut: its share of the budget is back before its connection is gone.
  EXPECT_TRUE(pump(e, [&] { return e.bodies_in_flight() == 0; }));
  EXPECT_TRUE(pump(e, [&] { return answered(slow, "408") && slow.receive(); })) << slow.received();
  RawClient next(e.port());
  next.send_text(post(70'000, std::string(70'000, 'n')));
  EXPECT_TRUE(pump(e, [&] { return answered(next, "200"); })) << next.received();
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


// Whether the server has closed the connection: what it sent is read, and a
// send fails once it is gone (the first send after a close may still pass).
bool closed_by_server(RawClient& c) {
  if (c.receive()) return true;
  for (int i = 0; i < 2; ++i)
    if (::send(c.fd(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && (errno == EPIPE || errno == ECONNRESET))
      return true;
  return false;
}

TEST(HttpEndpointTest, RefusedBodiesAreAnsweredFromTheHeaderAndNeverRead) {
  HttpEndpointOptions options;
  options.body_limit = 10'000;
  options.bodies_budget = 16'000;
  HttpEndpoint e("127.0.0.1", echo_size, options);
  auto refused = [&](const std::string& request, const char* status) {
    SCOPED_TRACE(request.substr(0, 80));
    RawClient c(e.port());
    c.send_text(request);
    ASSERT_TRUE(pump(e, [&] { return answered(c, status); })) << c.received();
    // The answer closes the connection: whatever the client goes on sending is not read.
    EXPECT_TRUE(pump(e, [&] { return closed_by_server(c); }));
    EXPECT_NE(c.received().find("Connection: close"), std::string::npos) << c.received();
  };
  const std::string chunked = "POST /RPC2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  refused(post(10'001), "413");
  refused(post(10'001'000'000), "413");
  refused(chunked + "2711\r\n" + std::string(10'001, 'c') + "\r\n", "413");  // known only as it comes
  EXPECT_EQ(e.bodies_in_flight(), 0u);

  RawClient holder(e.port());  // holds 7,000 to 8,000 bytes of the budget
  holder.send_text(post(8'000, std::string(7'000, 'h')));
  ASSERT_TRUE(pump(e, [&] { return e.bodies_in_flight() >= 7'000; }));
  refused(post(10'000), "503");
  holder.send_text(std::string(1'000, 'h'));
  EXPECT_TRUE(pump(e, [&] { return answered(holder, "200"); })) << holder.received();
  EXPECT_EQ(e.bodies_in_flight(), 0u);
}

TEST(HttpEndpointTest, SlowBodiesAreCutToMakeRoom) {
  // Pace counted in 100 ms slots: a body slower than 500 B/s over its last 200-300 ms is slow.
  HttpEndpointOptions options;
  options.pace_slot = 100ms;
  options.bodies_budget = 100'000;
  for (bool paced : {false, true}) {
    SCOPED_TRACE(paced ? "the first body keeps pace" : "the first body stalls");
    HttpEndpoint e("127.0.0.1", echo_size, options);
    RawClient first(e.port());
    first.send_text(post(70'000, std::string(60'000, 'f')));  // front-loaded
    ASSERT_TRUE(pump(e, [&] { return e.bodies_in_flight() >= 60'000; }));
    for (int i = 0; i < 8; ++i) {  // 400 ms: its burst lies before its last three slots
      if (paced) first.send_text(std::string(100, 'f'));
      turns(e, 50ms);
    }
    RawClient next(e.port());
    next.send_text(post(70'000, std::string(70'000, 'n')));
    if (paced) {
      EXPECT_TRUE(pump(e, [&] { return answered(next, "503"); })) << next.received();
      first.send_text(std::string(9'200, 'f'));
      EXPECT_TRUE(pump(e, [&] { return answered(first, "200"); })) << first.received();
    } else {
      EXPECT_TRUE(pump(e, [&] { return answered(next, "200"); })) << next.received();
      EXPECT_TRUE(pump(e, [&] { return answered(first, "408") && first.receive(); })) << first.received();
    }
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

}  // namespace
}  // namespace relvo
