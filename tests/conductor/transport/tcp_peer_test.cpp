// What the kernel tells of a connection: the user at its other end and the
// bytes waiting there unread, the bytes it received, whether an address is a
// loopback one.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "conductor/transport/tcp_peer.hpp"
#include "reports/report_testing.hpp"

namespace relvo {
namespace {

using namespace std::chrono_literals;

// An IP address and port; IPv6 when the text holds a colon.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;

  Address() = default;
  Address(const char* text, std::uint16_t port) {
    if (std::strchr(text, ':')) {
      auto& a6 = reinterpret_cast<sockaddr_in6&>(storage);
      a6.sin6_family = AF_INET6;
      a6.sin6_port = htons(port);
      EXPECT_EQ(inet_pton(AF_INET6, text, &a6.sin6_addr), 1) << text;
      length = sizeof a6;
    } else {
      auto& a4 = reinterpret_cast<sockaddr_in&>(storage);
      a4.sin_family = AF_INET;
      a4.sin_port = htons(port);
      EXPECT_EQ(inet_pton(AF_INET, text, &a4.sin_addr), 1) << text;
      length = sizeof a4;
    }
  }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  std::uint16_t port() const {
    return ntohs(storage.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(storage).sin_port
                                              : reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
  }
};

// A listener on a loopback address and one client of it whose socket is of
// `client_family` (an IPv6 client of an IPv4 address is a dual-stack socket
// that reaches it by the mapped address), with the addresses each end sees.
// Empty (accepted < 0) when the machine cannot make it.
struct Pair {
  int listener = -1;
  int client = -1;
  int accepted = -1;
  Address listening;      // the listener's bound address: the local address of what it accepts
  Address client_seen;    // the client's address as accept gives it
  Address client_local;   // the client's own address as it sees it
  Address client_remote;  // the listener's address as the client sees it

  Pair(const char* address, int client_family) : listening(address, 0) {
    listener = socket(listening.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, listening.get(), listening.length) != 0 || listen(listener, 4) != 0 ||
        getsockname(listener, listening.get(), &listening.length) != 0)
      return;
    const bool v4 = std::strchr(address, '.') != nullptr;
    Address target(client_family == AF_INET6 ? (v4 ? "::ffff:127.0.0.1" : address) : "127.0.0.1",
                   listening.port());
    client = socket(client_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || connect(client, target.get(), target.length) != 0) return;
    accepted = accept4(listener, client_seen.get(), &client_seen.length, SOCK_CLOEXEC);
    EXPECT_EQ(getsockname(client, client_local.get(), &client_local.length), 0);
    EXPECT_EQ(getpeername(client, client_remote.get(), &client_remote.length), 0);
  }
  ~Pair() {
    for (int fd : {listener, client, accepted})
      if (fd >= 0) close(fd);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
};

// Every way a client of this host reaches a loopback listener: the client's
// socket may be IPv4 or dual-stack IPv6 whatever the listener's family is.
void expect_this_user_at_every_other_end(const SocketTableSources& sources, SocketTable::Source expected) {
  struct Case {
    const char* listening;
    int client_family;
  };
  for (const Case& c : {Case{"127.0.0.1", AF_INET}, {"127.0.0.1", AF_INET6}, {"::ffff:127.0.0.1", AF_INET},
                        {"::ffff:127.0.0.1", AF_INET6}, {"::1", AF_INET6}}) {
    SCOPED_TRACE(std::string(c.listening) + (c.client_family == AF_INET ? ", IPv4 client" : ", IPv6 client"));
    Pair pair(c.listening, c.client_family);
    if (pair.accepted < 0) {
      ASSERT_EQ(c.client_family, AF_INET6) << "no IPv4 loopback connection";
      continue;  // a machine without IPv6
    }
    SocketTable table(pair.listening.get(), sources);
    if (table.source() != expected && expected == SocketTable::Source::SockDiag)
      GTEST_SKIP() << "the kernel's socket table cannot be asked here: " << table.blind_reason();
    ASSERT_EQ(table.source(), expected) << table.blind_reason();
    // The server's question of the client it accepted, and the client's of the server.
    for (const auto& [local, peer] : {std::pair{&pair.listening, &pair.client_seen},
                                      std::pair{&pair.client_local, &pair.client_remote}}) {
      const PeerOwner owner = table.owner_of_peer(local->get(), peer->get());
      ASSERT_TRUE(owner.uid) << owner.problem;
      EXPECT_EQ(*owner.uid, geteuid());
    }
  }
}

TEST(TcpPeerTest, EveryLoopbackClientsOwnerIsFoundThroughSockDiag) {
  expect_this_user_at_every_other_end({}, SocketTable::Source::SockDiag);
}

TEST(TcpPeerTest, EveryLoopbackClientsOwnerIsFoundInProcNetWithoutSockDiag) {
  expect_this_user_at_every_other_end({.sock_diag = false}, SocketTable::Source::ProcNet);
}

TEST(TcpPeerTest, OnlyASocketStillHeldAndConnectedToThisEndIsThePeer) {
  for (bool sock_diag : {true, false}) {
    SCOPED_TRACE(sock_diag ? "sock_diag" : "/proc/net");
    Pair pair("127.0.0.1", AF_INET);
    ASSERT_GE(pair.accepted, 0);
    SocketTable table(pair.listening.get(), {.sock_diag = sock_diag});
    ASSERT_NE(table.source(), SocketTable::Source::None) << table.blind_reason();

    // A listening socket at the peer's port is connected to nobody.
    const Address nobody("127.0.0.1", 1);
    PeerOwner owner = table.owner_of_peer(nobody.get(), pair.listening.get());
    EXPECT_FALSE(owner.uid) << *owner.uid;
    EXPECT_FALSE(owner.problem.empty());
    // No socket at the peer's address at all.
    owner = table.owner_of_peer(pair.listening.get(), nobody.get());
    EXPECT_FALSE(owner.uid) << *owner.uid;
    EXPECT_NE(owner.problem.find("not in the socket table"), std::string::npos) << owner.problem;
    // No IP addresses.
    sockaddr_un unix_address{};
    unix_address.sun_family = AF_UNIX;
    owner = table.owner_of_peer(pair.listening.get(), reinterpret_cast<sockaddr*>(&unix_address));
    EXPECT_FALSE(owner.uid) << *owner.uid;
    EXPECT_FALSE(owner.problem.empty());

    close(pair.client);  // the client's socket lingers in the table without a process
    pair.client = -1;
    std::this_thread::sleep_for(50ms);
    owner = table.owner_of_peer(pair.listening.get(), pair.client_seen.get());
    EXPECT_FALSE(owner.uid) << *owner.uid;
    EXPECT_NE(owner.problem.find("no longer held by a process"), std::string::npos) << owner.problem;
  }
}

// The text tables as a little-endian host prints them: a listener on
// 127.0.0.1:8080 (1F90) in both forms, a plain IPv4 client at port 40001
// (9C41) owned by 7777, and a dual-stack client at port 40000 (9C40) owned by
// 4242 after decoys with the same ports: its closed predecessor (TIME_WAIT,
// inode 0), a listener, one connected to another address, one at another
// address, the IPv6 loopback and the connection's other end. The client at
// port 40002 (9C42) has closed its socket.
constexpr char kTcp[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 51000 1 "
    "0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:9C41 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  7777        0 51001 1 "
    "0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:1F90 0100007F:9C41 01 00000000:00000000 00:00000000 00000000  1000        0 51002 1 "
    "0000000000000000 20 4 30 10 -1\n";
constexpr char kTcp6[] =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000  1000        0 52000 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:1F90 06 00000000:00000000 "
    "03:00000F2A 00000000     0        0 0 3 0000000000000000\n"
    "   2: 0000000000000000FFFF00000100007F:9C40 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000  6666        0 52002 1 0000000000000000 100 0 0 10 0\n"
    "   3: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000300007F:1F90 01 00000000:00000000 "
    "00:00000000 00000000  1111        0 52003 1 0000000000000000 20 4 30 10 -1\n"
    "   4: 0000000000000000FFFF00000200007F:9C40 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
    "00:00000000 00000000  1112        0 52007 1 0000000000000000 20 4 30 10 -1\n"
    "   5: 00000000000000000000000001000000:9C40 00000000000000000000000001000000:1F90 01 00000000:00000000 "
    "00:00000000 00000000  5555        0 52004 1 0000000000000000 20 4 30 10 -1\n"
    "   6: 0000000000000000FFFF00000100007F:1F90 0000000000000000FFFF00000100007F:9C40 01 00000000:00000000 "
    "00:00000000 00000000  3333        0 52005 1 0000000000000000 20 4 30 10 -1\n"
    "   7: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
    "00:00000000 00000000  4242        0 52006 1 0000000000000000 20 4 30 10 -1\n"
    "   8: 0000000000000000FFFF00000100007F:9C42 0000000000000000FFFF00000100007F:1F90 06 00000000:00000000 "
    "03:00000F2A 00000000     0        0 0 3 0000000000000000\n";

TEST(TcpPeerTest, TheTextTablesGiveTheOwnerOfTheLineOfThePeersSocket) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "the tables are written little-endian";
  testutil::TempDir dir;
  dir.write("tcp", kTcp);
  dir.write("tcp6", kTcp6);
  // The server listens on 127.0.0.1 in one of its forms, in which it sees its clients too.
  struct Case {
    const char* loopback;
    std::uint16_t client_port;
    std::optional<uid_t> owner;
  };
  for (const Case& c : {Case{"127.0.0.1", 40000, 4242}, {"::ffff:127.0.0.1", 40000, 4242},
                        {"127.0.0.1", 40001, 7777}, {"::ffff:127.0.0.1", 40001, 7777},
                        {"127.0.0.1", 40002, std::nullopt}, {"::ffff:127.0.0.1", 40002, std::nullopt}}) {
    SCOPED_TRACE(std::string(c.loopback) + ", client port " + std::to_string(c.client_port));
    const Address listening(c.loopback, 8080), peer(c.loopback, c.client_port);
    SocketTable table(listening.get(), {.sock_diag = false, .proc_net = dir.path()});
    ASSERT_EQ(table.source(), SocketTable::Source::ProcNet) << table.blind_reason();
    const PeerOwner owner = table.owner_of_peer(listening.get(), peer.get());
    EXPECT_EQ(owner.uid, c.owner) << owner.problem;
    EXPECT_EQ(owner.problem.empty(), c.owner.has_value()) << owner.problem;
  }
}

TEST(TcpPeerTest, ATableWithNoSourceSaysWhyAndFindsNoOwner) {
  Pair pair("127.0.0.1", AF_INET);
  ASSERT_GE(pair.accepted, 0);
  testutil::TempDir dir;
  SocketTable table(pair.listening.get(), {.sock_diag = false, .proc_net = dir.path()});
  EXPECT_EQ(table.source(), SocketTable::Source::None);
  const std::string& why = table.blind_reason();
  EXPECT_NE(why.find("sock_diag"), std::string::npos) << why;
  EXPECT_NE(why.find(dir.path() + "/tcp and " + dir.path() + "/tcp6"), std::string::npos) << why;
  EXPECT_NE(why.find("No such file or directory"), std::string::npos) << why;
  const PeerOwner owner = table.owner_of_peer(pair.listening.get(), pair.client_seen.get());
  EXPECT_FALSE(owner.uid) << *owner.uid;
  EXPECT_EQ(owner.problem, why);
  // Tables that do not list the listening socket leave it blind too.
  dir.write("tcp", kTcp);
  dir.write("tcp6", kTcp6);
  EXPECT_EQ(SocketTable(pair.listening.get(), {.sock_diag = false, .proc_net = dir.path()}).source(),
            SocketTable::Source::None);
}

TEST(TcpPeerTest, BytesReceivedCountWhatArrivedReadOrNot) {
  Pair pair("127.0.0.1", AF_INET);
  ASSERT_GE(pair.accepted, 0);
  EXPECT_EQ(bytes_received(pair.accepted).value_or(99), 0u);
  ASSERT_EQ(send(pair.client, "0123456789", 10, 0), 10);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(bytes_received(pair.accepted).value_or(0), 10u);
  EXPECT_EQ(unread_bytes(pair.accepted), 10u);
  char buf[4];
  ASSERT_EQ(recv(pair.accepted, buf, sizeof buf, 0), 4);
  EXPECT_EQ(bytes_received(pair.accepted).value_or(0), 10u);
  EXPECT_EQ(unread_bytes(pair.accepted), 6u);
}

TEST(TcpPeerTest, WhatThePeerHasReadGrowsWithEachReadWhateverItAcknowledges) {
  Pair pair("127.0.0.1", AF_INET);
  ASSERT_GE(pair.accepted, 0);
  SocketTable table(pair.listening.get());
  if (table.source() != SocketTable::Source::SockDiag)
    GTEST_SKIP() << "the kernel's socket table cannot be asked here: " << table.blind_reason();
  auto read_by_peer = [&] { return table.read_by_peer(pair.listening.get(), pair.client_seen.get()); };
  EXPECT_EQ(read_by_peer(), 0u);
  const std::string sent(10'000, 's');
  ASSERT_EQ(send(pair.accepted, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
  for (int i = 0; i < 500 && unread_bytes(pair.client) < sent.size(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(unread_bytes(pair.client), sent.size());
  EXPECT_EQ(read_by_peer(), 0u);  // arrived, not read
  char buf[4000];
  ASSERT_EQ(recv(pair.client, buf, sizeof buf, 0), 4000);
  EXPECT_EQ(read_by_peer(), 4'000u);
  // The reader empties its socket and more arrives before anything new is
  // acknowledged: the unread bytes are as many as before, the read ones more.
  ASSERT_EQ(recv(pair.client, buf, sizeof buf, 0), 4000);
  ASSERT_EQ(recv(pair.client, buf, 2000, 0), 2000);
  ASSERT_EQ(send(pair.accepted, sent.data(), 6000, 0), 6000);
  for (int i = 0; i < 500 && unread_bytes(pair.client) < 6000; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(unread_bytes(pair.client), 6000u);
  EXPECT_EQ(read_by_peer(), 10'000u);
  // No socket at that address, and no answer from the text tables.
  EXPECT_EQ(table.read_by_peer(pair.listening.get(), Address("127.0.0.1", 1).get()), std::nullopt);
  SocketTable text_tables(pair.listening.get(), {.sock_diag = false});
  ASSERT_EQ(text_tables.source(), SocketTable::Source::ProcNet) << text_tables.blind_reason();
  EXPECT_EQ(text_tables.read_by_peer(pair.listening.get(), pair.client_seen.get()), std::nullopt);
}

TEST(TcpPeerTest, LoopbackAddresses) {
  struct Case {
    const char* address;
    bool loopback;
  };
  for (const Case& c : {Case{"127.0.0.1", true}, {"127.8.9.10", true}, {"128.0.0.1", false}, {"0.0.0.0", false},
                        {"10.0.0.1", false}, {"::1", true}, {"::", false}, {"::ffff:127.0.0.1", true},
                        {"::ffff:10.0.0.1", false}, {"fe80::1", false}}) {
    SCOPED_TRACE(c.address);
    sockaddr_storage s{};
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
