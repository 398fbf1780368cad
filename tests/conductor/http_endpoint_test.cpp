// The HTTP endpoint in process, driven turn by turn from the test's thread:
// failures answered per request, bodies within their budget, two lengths
// refused, idle connections closed.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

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

bool answered(RawClient& c, const std::string& status) {
  c.receive();
  return c.received().find("\r\n\r\n") != std::string::npos && c.received().starts_with("HTTP/1.1 " + status);
}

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

}  // namespace
}  // namespace relvo
