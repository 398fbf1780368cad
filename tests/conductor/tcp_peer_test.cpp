// What the kernel tells of a connection: the user at its other end, the bytes
// it received, whether an address is a loopback one.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "conductor/tcp_peer.hpp"

namespace relvo {
namespace {

using namespace std::chrono_literals;

// A connected pair over a loopback address of `family`: the client's socket
// and the one the listener accepted. Empty when the family has no loopback.
struct Pair {
  // -1 stands for no socket; the destructor closes only descriptors that are 0 or more.
  int client = -1;
  int accepted = -1;
  explicit Pair(int family) {
    int listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at 0, so bind picks one; getsockname then writes the chosen address back
    // into `a` for connect.
    sockaddr_storage a{};
    socklen_t len = 0;
    if (family == AF_INET6) {
      auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
      a6.sin6_family = AF_INET6;
      a6.sin6_addr = in6addr_loopback;
      len = sizeof a6;
    } else {
      auto& a4 = reinterpret_cast<sockaddr_in&>(a);
      a4.sin_family = AF_INET;
      a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof a4;
    }
    // On any failure both members stay -1, and the tests take `accepted < 0` to mean that the
    // family has no loopback.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (listener >= 0) close(listener);
      return;
    }
    client = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), len), 0);
    accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // Only the listener is closed here; the accepted connection outlives it.
    close(listener);
  }
  ~Pair() {
    if (client >= 0) close(client);
    if (accepted >= 0) close(accepted);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
};

// Both ends must belong to this process's effective uid. IPv4 must work, while a failed IPv6 pair
// is skipped.
TEST(TcpPeerTest, TheOwnerOfTheOtherEndIsThisProcesssUser) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    Pair pair(family);
    if (pair.accepted < 0) {
      ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback connection";
      continue;  // a machine without IPv6 loopback
    }
    SocketTable table;
    for (int fd : {pair.accepted, pair.client}) {
      PeerOwner owner = table.owner_of_peer(fd);
      // When no uid is found, `problem` says why, and it is shown with the failure.
      ASSERT_TRUE(owner.uid) << owner.problem;
      EXPECT_EQ(*owner.uid, geteuid());
    }
  }
}

TEST(TcpPeerTest, APeerSocketItsProcessClosedHasNoOwner) {
  Pair pair(AF_INET);
  ASSERT_GE(pair.accepted, 0);
  close(pair.client);  // the client's socket lingers in the table without a process
  pair.client = -1;
  // The pause gives the close time to take effect before the table is read.
  std::this_thread::sleep_for(50ms);
  SocketTable table;
  PeerOwner owner = table.owner_of_peer(pair.accepted);
  EXPECT_FALSE(owner.uid) << *owner.uid;
  EXPECT_FALSE(owner.problem.empty());
  // Not connected at all: a clear problem, no owner.
  int lone = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  owner = table.owner_of_peer(lone);
  close(lone);
  EXPECT_FALSE(owner.uid);
  EXPECT_FALSE(owner.problem.empty());
}

TEST(TcpPeerTest, BytesReceivedCountWhatArrivedReadOrNot) {
  Pair pair(AF_INET);
  ASSERT_GE(pair.accepted, 0);
  // value_or(99) makes a missing value fail the check instead of passing as zero.
  EXPECT_EQ(bytes_received(pair.accepted).value_or(99), 0u);
  ASSERT_EQ(send(pair.client, "0123456789", 10, 0), 10);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(bytes_received(pair.accepted).value_or(0), 10u);
  EXPECT_EQ(unread_bytes(pair.accepted), 10u);
  char buf[4];
  // Reading 4 bytes leaves the received count at 10 but drops the unread count to 6: the first
  // counts arrivals, the second what still waits.
  ASSERT_EQ(recv(pair.accepted, buf, sizeof buf, 0), 4);
  EXPECT_EQ(bytes_received(pair.accepted).value_or(0), 10u);
  EXPECT_EQ(unread_bytes(pair.accepted), 6u);
}

TEST(TcpPeerTest, LoopbackAddresses) {
  struct Case {
    const char* address;
    bool loopback;
  };
  // Any address under 127/8 counts as loopback, and so does the IPv4-mapped loopback. The
  // unspecified and link-local addresses do not.
  for (const Case& c : {Case{"127.0.0.1", true}, {"127.8.9.10", true}, {"128.0.0.1", false}, {"0.0.0.0", false},
                        {"10.0.0.1", false}, {"::1", true}, {"::", false}, {"::ffff:127.0.0.1", true},
                        {"::ffff:10.0.0.1", false}, {"fe80::1", false}}) {
    SCOPED_TRACE(c.address);
    sockaddr_storage s{};
    // A colon in the text marks it as an IPv6 address.
    if (std::string(c.address).find(':') != std::string::npos) {
      auto& a6 = reinterpret_cast<sockaddr_in6&>(s);
      a6.sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, c.address, &a6.sin6_addr), 1);
    } else {
      auto& a4 = reinterpret_cast<sockaddr_in&>(s);
      a4.sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, c.address, &a4.sin_addr), 1);
    }
    EXPECT_EQ(is_loopback_address(reinterpret_cast<sockaddr*>(&s)), c.loopback);
  }
  EXPECT_FALSE(is_loopback_address(nullptr));
}

}  // namespace
}  // namespace relvo
