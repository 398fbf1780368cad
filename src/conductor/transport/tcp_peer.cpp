#include "conductor/transport/tcp_peer.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>  // the kernel's tcp_info: glibc's lacks the byte counts
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <map>
#include <utility>
#include <vector>

namespace relvo {

namespace {

// The kernel's number for a listening socket, as /proc/net/tcp shows it (0A).
constexpr unsigned tcp_listen = 10;

// One end of a connection: an IP address, an IPv4 one in its IPv4-mapped
// form so that the two forms the socket table may list it in compare equal,
// and a port in network order.
struct End {
  in6_addr address{};
  std::uint16_t port = 0;

  bool v4() const { return IN6_IS_ADDR_V4MAPPED(&address); }
};

End v4_end(std::uint32_t address, std::uint16_t port) {
  End end;
  end.address.s6_addr[10] = end.address.s6_addr[11] = 0xff;
  std::memcpy(&end.address.s6_addr[12], &address, 4);
  end.port = port;
  return end;
}

bool same(const End& a, const End& b) {
  return a.port == b.port && std::memcmp(&a.address, &b.address, sizeof a.address) == 0;
}

bool read_end(const sockaddr* s, End& end) {
  if (!s) return false;
  if (s->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(s);
    end = v4_end(a->sin_addr.s_addr, a->sin_port);
    return true;
  }
  if (s->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(s);
    end.address = a->sin6_addr;
    end.port = a->sin6_port;
    return true;
  }
  return false;
}

std::string error_text(int err) { return std::strerror(err); }

// ---- sock_diag --------------------------------------------------------------

// The kernel's answer to a question for one socket.
struct Answer {
  enum class Kind { Found, Missing, Failed };
  Kind kind = Kind::Failed;
  End src, dst;  // the found socket's own end and the end it is connected to
  unsigned state = 0;
  std::uint32_t uid = 0;
  std::uint32_t inode = 0;
  std::uint32_t unread = 0;  // bytes that arrived at it and wait to be read
  std::optional<std::uint64_t> received;  // all bytes that arrived at it, when its tcp_info was asked for
  std::string problem;                    // when Failed
};

// The bytes a socket has received, from the tcp_info among the attributes
// that follow its entry in an answer (`left` bytes of them).
std::optional<std::uint64_t> received_in(const rtattr* attribute, unsigned left) {
  for (; RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
    if (attribute->rta_type != INET_DIAG_INFO) continue;
    constexpr std::size_t needed = offsetof(tcp_info, tcpi_bytes_received) + sizeof(__u64);
    if (RTA_PAYLOAD(attribute) < needed) return std::nullopt;  // a kernel that does not count them
    tcp_info info{};
    std::memcpy(&info, RTA_DATA(attribute), std::min<std::size_t>(RTA_PAYLOAD(attribute), sizeof info));
    return info.tcpi_bytes_received;
  }
  return std::nullopt;
}

// Asks the socket table for the TCP socket of `family` whose own end is `src`
// and whose remote end is `dst`, in every state. An IPv4 question takes the
// last four bytes of the mapped addresses. `with_info`: its tcp_info too.
Answer ask(int netlink, unsigned sequence, int family, const End& src, const End& dst, bool with_info = false) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } question{};
  question.header.nlmsg_len = sizeof question;
  question.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  question.header.nlmsg_flags = NLM_F_REQUEST;
  question.header.nlmsg_seq = sequence;
  question.request.sdiag_family = static_cast<__u8>(family);
  question.request.sdiag_protocol = IPPROTO_TCP;
  question.request.idiag_states = ~0u;
  if (with_info) question.request.idiag_ext = 1u << (INET_DIAG_INFO - 1);
  question.request.id.idiag_sport = src.port;
  question.request.id.idiag_dport = dst.port;
  if (family == AF_INET) {
    std::memcpy(&question.request.id.idiag_src[0], &src.address.s6_addr[12], 4);
    std::memcpy(&question.request.id.idiag_dst[0], &dst.address.s6_addr[12], 4);
  } else {
    std::memcpy(question.request.id.idiag_src, &src.address, 16);
    std::memcpy(question.request.id.idiag_dst, &dst.address, 16);
  }
  question.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  question.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  Answer answer;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(netlink, &question, sizeof question, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    answer.problem = "the socket table cannot be asked: " + error_text(errno);
    return answer;
  }

  // The kernel answers while it takes the question, so the answer is there
  // now; an answer to an earlier question that was given up is skipped.
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    ssize_t n = recv(netlink, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      answer.problem = "the socket table gave no answer: " + error_text(errno);
      return answer;
    }
    auto left = static_cast<unsigned>(n);
    for (auto* m = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
      if (m->nlmsg_seq != sequence) continue;
      if (m->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(m));
        if (e->error == -ENOENT) {
          answer.kind = Answer::Kind::Missing;
        } else {
          answer.problem = "the socket table refused the question: " + error_text(-e->error);
        }
        return answer;
      }
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(m));
      if (m->nlmsg_type != SOCK_DIAG_BY_FAMILY || m->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)) ||
          (found->idiag_family != AF_INET && found->idiag_family != AF_INET6)) {
        answer.problem = "the socket table gave an answer of an unknown form";
        return answer;
      }
      // A socket is listed in its own family, whichever was asked.
      if (found->idiag_family == AF_INET) {
        answer.src = v4_end(found->id.idiag_src[0], found->id.idiag_sport);
        answer.dst = v4_end(found->id.idiag_dst[0], found->id.idiag_dport);
      } else {
        std::memcpy(&answer.src.address, found->id.idiag_src, 16);
        std::memcpy(&answer.dst.address, found->id.idiag_dst, 16);
        answer.src.port = found->id.idiag_sport;
        answer.dst.port = found->id.idiag_dport;
      }
      answer.kind = Answer::Kind::Found;
      answer.state = found->idiag_state;
      answer.uid = found->idiag_uid;
      answer.inode = found->idiag_inode;
      answer.unread = found->idiag_rqueue;
      if (with_info) {
        const unsigned entry = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(inet_diag_msg)));
        if (m->nlmsg_len > entry)
          answer.received = received_in(reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(m) + entry),
                                        m->nlmsg_len - entry);
      }
      return answer;
    }
  }
}

// What an answer says of the peer's socket (own end `theirs`, connected to `ours`).
PeerOwner judge(const Answer& answer, const End& ours, const End& theirs) {
  switch (answer.kind) {
    case Answer::Kind::Failed:
      return {std::nullopt, answer.problem};
    case Answer::Kind::Missing:
      return {std::nullopt, "the peer's socket is not in the socket table"};
    case Answer::Kind::Found:
      break;
  }
  if (!same(answer.src, theirs) || !same(answer.dst, ours))
    return {std::nullopt, "the socket table holds no socket connected to this one at the peer's port"};
  if (answer.inode == 0) return {std::nullopt, "the peer's socket is no longer held by a process"};
  return {static_cast<uid_t>(answer.uid), {}};
}

// ---- /proc/net/tcp and tcp6 -------------------------------------------------

// One socket line of /proc/net/tcp or tcp6:
//   sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
struct Listed {
  End local, remote;
  unsigned state = 0;
  unsigned long uid = 0;
  unsigned long inode = 0;
};

template <typename Number>
bool parse_number(std::string_view text, Number& value, int base) {
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(text.data(), last, value, base);
  return ec == std::errc() && end == last && !text.empty();
}

// "0100007F:1F90": the address as 32-bit words (one for IPv4, four for IPv6),
// each printed in host byte order, so that the word read back is the
// network-order word as it lies in memory; the port as its number.
bool parse_end(std::string_view text, End& end) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view address = text.substr(0, colon);
  if (address.size() != 8 && address.size() != 32) return false;
  std::uint32_t words[4] = {};
  for (std::size_t i = 0; i * 8 < address.size(); ++i)
    if (!parse_number(address.substr(i * 8, 8), words[i], 16)) return false;
  std::uint32_t port = 0;
  if (!parse_number(text.substr(colon + 1), port, 16) || port > 0xffff) return false;
  if (address.size() == 8) {
    end = v4_end(words[0], htons(static_cast<std::uint16_t>(port)));
  } else {
    std::memcpy(&end.address, words, 16);
    end.port = htons(static_cast<std::uint16_t>(port));
  }
  return true;
}

bool parse_line(std::string_view line, Listed& listed) {
  std::string_view field[10];
  std::size_t fields = 0, at = 0;
  while (fields < 10) {
    at = line.find_first_not_of(" \t\n", at);
    if (at == std::string_view::npos) return false;
    const std::size_t end = std::min(line.find_first_of(" \t\n", at), line.size());
    field[fields++] = line.substr(at, end - at);
    at = end;
  }
  return parse_end(field[1], listed.local) && parse_end(field[2], listed.remote) &&
         parse_number(field[3], listed.state, 16) && parse_number(field[7], listed.uid, 10) &&
         parse_number(field[9], listed.inode, 10);
}

// Calls `each` for every socket the table file at `path` lists, until it
// returns true. Returns 0, or the error that kept the file from being read.
template <typename Each>
int scan(const std::string& path, Each&& each) {
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (!file) return errno;
  char* line = nullptr;
  std::size_t capacity = 0;
  int error = 0;
  for (;;) {
    const ssize_t n = getline(&line, &capacity, file);
    if (n < 0) {
      if (std::ferror(file)) error = errno ? errno : EIO;
      break;
    }
    Listed listed;
    if (parse_line(std::string_view(line, static_cast<std::size_t>(n)), listed) && each(listed)) break;
  }
  std::free(line);
  std::fclose(file);
  return error;
}

// The owners of peers' sockets as the text tables list them: for each of
// `theirs`, the line whose own end is it and whose remote end is `ours`,
// held by a process. Each table is read once for all of them.
std::vector<PeerOwner> listed_owners(const std::string& proc_net, const End& ours, const std::vector<End>& theirs) {
  // An IPv4 peer is in tcp, or in tcp6 when its socket is a dual-stack one;
  // a kernel without IPv6 has no tcp6.
  const std::vector<const char*> files = ours.v4() ? std::vector<const char*>{"/tcp", "/tcp6"}
                                                   : std::vector<const char*>{"/tcp6"};
  std::vector<PeerOwner> owners(theirs.size());
  std::vector<bool> lingering(theirs.size(), false);
  std::map<std::string, std::size_t> wanted;  // a peer's end, as bytes, to its place
  auto key = [](const End& end) {
    return std::string(reinterpret_cast<const char*>(&end.address), sizeof end.address) +
           std::string(reinterpret_cast<const char*>(&end.port), sizeof end.port);
  };
  for (std::size_t i = 0; i < theirs.size(); ++i) wanted.emplace(key(theirs[i]), i);
  std::string unread;
  for (const char* file : files) {
    if (wanted.empty()) break;
    const std::string path = proc_net + file;
    const int error = scan(path, [&](const Listed& listed) {
      if (!same(listed.remote, ours)) return false;
      const auto it = wanted.find(key(listed.local));
      if (it == wanted.end()) return false;
      if (listed.inode == 0) {
        lingering[it->second] = true;
        return false;
      }
      owners[it->second] = {static_cast<uid_t>(listed.uid), {}};
      wanted.erase(it);
      return wanted.empty();
    });
    if (error && error != ENOENT) unread = path + " cannot be read: " + error_text(error);
  }
  for (const auto& [end, i] : wanted) {
    if (lingering[i])
      owners[i].problem = "the peer's socket is no longer held by a process";
    else if (!unread.empty())
      owners[i].problem = unread;
    else
      owners[i].problem = "the peer's socket is not in the socket table";
  }
  return owners;
}

}  // namespace

namespace {

// The kernel's tcp_info of the TCP socket `fd`, when it holds the field that
// ends `needed` bytes into it.
std::optional<tcp_info> tcp_info_through(int fd, std::size_t needed) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < needed) return std::nullopt;
  return info;
}

}  // namespace

std::optional<std::uint64_t> bytes_received(int fd) {
  const auto info = tcp_info_through(fd, offsetof(tcp_info, tcpi_bytes_received) + sizeof(__u64));
  return info ? std::optional<std::uint64_t>(info->tcpi_bytes_received) : std::nullopt;
}

std::optional<std::uint64_t> bytes_acked(int fd) {
  const auto info = tcp_info_through(fd, offsetof(tcp_info, tcpi_bytes_acked) + sizeof(__u64));
  return info ? std::optional<std::uint64_t>(info->tcpi_bytes_acked) : std::nullopt;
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

SocketTable::SocketTable(const sockaddr* listening, SocketTableSources sources)
    : proc_net_(std::move(sources.proc_net)) {
  End bound;
  if (!read_end(listening, bound)) {
    blind_reason_ = "the listening address is no IP address";
    return;
  }
  const int family = listening->sa_family;

  // A listening socket is found by its own end and the zero address and port
  // as its remote end.
  std::string diag_problem = "turned off";
  if (sources.sock_diag) {
    netlink_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (netlink_ < 0) {
      diag_problem = error_text(errno);
    } else {
      const Answer answer = ask(netlink_, ++sequence_, family, bound, End{});
      if (answer.kind == Answer::Kind::Found && same(answer.src, bound) && answer.state == tcp_listen) {
        source_ = Source::SockDiag;
        return;
      }
      // A kernel without inet_diag answers every question "not found".
      diag_problem = answer.kind == Answer::Kind::Failed ? answer.problem : "it does not find the listening socket";
      close(netlink_);
      netlink_ = -1;
    }
  }

  bool listed = false;
  const int error = scan(proc_net_ + (family == AF_INET ? "/tcp" : "/tcp6"), [&](const Listed& l) {
    return listed = same(l.local, bound) && l.state == tcp_listen && l.inode != 0;
  });
  if (listed) {
    source_ = Source::ProcNet;
    return;
  }
  const std::string proc_problem = error ? error_text(error) : "they do not list the listening socket";
  blind_reason_ = "neither the kernel's socket table (sock_diag: " + diag_problem + ") nor " + proc_net_ +
                  "/tcp and " + proc_net_ + "/tcp6 (" + proc_problem + ") can be read";
}

SocketTable::~SocketTable() {
  if (netlink_ >= 0) close(netlink_);
}

namespace {

// Why the peer's end `end` cannot be asked about, or null when it can.
const char* unaskable(bool local_known, const End& ours, const sockaddr* peer, End& end) {
  if (!local_known || !read_end(peer, end)) return "the connection is no TCP connection over IP";
  if (ours.v4() != end.v4()) return "the connection's two addresses are of different IP versions";
  return nullptr;
}

}  // namespace

PeerOwner SocketTable::owner_of_peer(const sockaddr* local, const sockaddr* peer) {
  if (source_ != Source::SockDiag) return owners_of_peers(local, {peer}).front();
  // One question, asked as the loop below asks it, with nothing to gather.
  End ours, theirs;
  const bool local_known = read_end(local, ours);
  if (const char* problem = unaskable(local_known, ours, peer, theirs)) {
    PeerOwner owner;
    owner.problem = problem;
    return owner;
  }
  return judge(ask(netlink_, ++sequence_, ours.v4() ? AF_INET : AF_INET6, theirs, ours), ours, theirs);
}

std::optional<std::uint64_t> SocketTable::read_by_peer(const sockaddr* local, const sockaddr* peer) {
  if (source_ != Source::SockDiag) return std::nullopt;
  End ours, theirs;
  const bool local_known = read_end(local, ours);
  if (unaskable(local_known, ours, peer, theirs)) return std::nullopt;
  const Answer answer = ask(netlink_, ++sequence_, ours.v4() ? AF_INET : AF_INET6, theirs, ours, true);
  if (!judge(answer, ours, theirs).uid) return std::nullopt;  // not the peer's socket, or no process reads it
  // All that arrived there, less what waits there: what its process has
  // read, which grows with every read, whenever the reads are acknowledged.
  if (!answer.received || *answer.received < answer.unread) return std::nullopt;
  return *answer.received - answer.unread;
}

std::vector<PeerOwner> SocketTable::owners_of_peers(const sockaddr* local, const std::vector<const sockaddr*>& peers) {
  std::vector<PeerOwner> owners(peers.size());
  if (source_ == Source::None) {
    for (auto& owner : owners) owner.problem = blind_reason_;
    return owners;
  }
  End ours;
  const bool local_known = read_end(local, ours);
  std::vector<End> theirs;
  std::vector<std::size_t> asked;  // the places of the peers in `theirs`
  for (std::size_t i = 0; i < peers.size(); ++i) {
    End end;
    if (const char* problem = unaskable(local_known, ours, peers[i], end)) {
      owners[i].problem = problem;
    } else {
      theirs.push_back(end);
      asked.push_back(i);
    }
  }
  if (source_ == Source::ProcNet) {
    std::vector<PeerOwner> listed = listed_owners(proc_net_, ours, theirs);
    for (std::size_t j = 0; j < asked.size(); ++j) owners[asked[j]] = std::move(listed[j]);
    return owners;
  }
  // The peer's socket: its own end is the peer's, its remote end ours. An
  // IPv4 connection's peer may be an IPv4 socket or a dual-stack IPv6 one
  // listed with the mapped addresses; the kernel looks an IPv4 question up
  // among both (and an IPv6 question with mapped addresses as an IPv4 one),
  // so one question in the family of the addresses finds either.
  for (std::size_t j = 0; j < asked.size(); ++j)
    owners[asked[j]] = judge(ask(netlink_, ++sequence_, ours.v4() ? AF_INET : AF_INET6, theirs[j], ours), ours, theirs[j]);
  return owners;
}

}  // namespace relvo
