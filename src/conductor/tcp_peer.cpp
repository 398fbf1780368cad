#include "conductor/tcp_peer.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>  // the kernel's tcp_info: glibc's lacks the byte counts
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace relvo {

namespace {

// One end of a connection as the socket table keys it: family, address in
// network order (one word for IPv4, four for IPv6) and port in network order.
struct End {
  int family = AF_UNSPEC;
  std::uint32_t address[4] = {};
  std::uint16_t port = 0;
};

// Reads an address; an IPv4-mapped IPv6 address is the IPv4 address it maps,
// which is how the other end's socket (an IPv4 one) is keyed.
bool read_end(const sockaddr_storage& s, End& end) {
  if (s.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(s);
    end.family = AF_INET;
    end.address[0] = a.sin_addr.s_addr;
    end.port = a.sin_port;
    return true;
  }
  if (s.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
    end.port = a.sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      end.family = AF_INET;
      std::memcpy(&end.address[0], &a.sin6_addr.s6_addr[12], 4);
    } else {
      end.family = AF_INET6;
      std::memcpy(end.address, &a.sin6_addr, 16);
    }
    return true;
  }
  return false;
}

bool same_address(const End& end, const __be32 (&words)[4]) {
  const int n = end.family == AF_INET ? 1 : 4;
  for (int i = 0; i < n; ++i)
    if (end.address[i] != words[i]) return false;
  return true;
}

std::string error_text(int err) { return std::strerror(err); }

}  // namespace

std::optional<std::uint64_t> bytes_received(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  if (len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return std::nullopt;
  return info.tcpi_bytes_received;
}

std::size_t unread_bytes(int fd) {
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

bool is_loopback_address(const sockaddr* address) {
  if (!address) return false;
  if (address->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a->sin6_addr) && a->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

SocketTable::SocketTable() {
  netlink_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (netlink_ < 0) open_error_ = errno;
}

SocketTable::~SocketTable() {
  if (netlink_ >= 0) close(netlink_);
}

PeerOwner SocketTable::owner_of_peer(int fd) {
  if (netlink_ < 0) return {std::nullopt, "the socket table cannot be read: " + error_text(open_error_)};
  sockaddr_storage ours{}, theirs{};
  socklen_t ours_len = sizeof ours, theirs_len = sizeof theirs;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_len) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0)
    return {std::nullopt, "the connection's addresses cannot be read: " + error_text(errno)};
  End local, peer;
  if (!read_end(ours, local) || !read_end(theirs, peer) || local.family != peer.family)
    return {std::nullopt, "the connection is no TCP connection over IP"};

  // The peer's socket: its own address and port are the peer's, its remote
  // ones ours. Every state is asked for; the answer is checked below.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } question{};
  question.header.nlmsg_len = sizeof question;
  question.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  question.header.nlmsg_flags = NLM_F_REQUEST;
  question.header.nlmsg_seq = ++sequence_;
  question.request.sdiag_family = static_cast<__u8>(peer.family);
  question.request.sdiag_protocol = IPPROTO_TCP;
  question.request.idiag_states = ~0u;
  question.request.id.idiag_sport = peer.port;
  question.request.id.idiag_dport = local.port;
  std::memcpy(question.request.id.idiag_src, peer.address, sizeof peer.address);
  std::memcpy(question.request.id.idiag_dst, local.address, sizeof local.address);
  question.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  question.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(netlink_, &question, sizeof question, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return {std::nullopt, "the socket table cannot be asked: " + error_text(errno)};

  // The kernel answers while it takes the question, so the answer is there
  // now; an answer to an earlier question that was given up is skipped.
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    ssize_t n = recv(netlink_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {std::nullopt, "the socket table gave no answer: " + error_text(errno)};
    }
    auto left = static_cast<unsigned>(n);
    for (auto* m = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
      if (m->nlmsg_seq != sequence_) continue;
      if (m->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(m));
        if (e->error == -ENOENT) return {std::nullopt, "the peer's socket is not in the socket table"};
        return {std::nullopt, "the socket table refused the question: " + error_text(-e->error)};
      }
      if (m->nlmsg_type != SOCK_DIAG_BY_FAMILY || m->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return {std::nullopt, "the socket table gave an answer of an unknown form"};
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(m));
      if (found->idiag_family != peer.family || found->id.idiag_sport != peer.port ||
          found->id.idiag_dport != local.port || !same_address(peer, found->id.idiag_src) ||
          !same_address(local, found->id.idiag_dst))
        return {std::nullopt, "the socket table holds no socket connected to this one at the peer's port"};
      if (found->idiag_inode == 0)
        return {std::nullopt, "the peer's socket is no longer held by a process"};
      return {static_cast<uid_t>(found->idiag_uid), {}};
    }
  }
}

}  // namespace relvo
