// What the kernel tells of a TCP connection without reading from it: who is
// at its other end when that is a process of this host (the kernel's socket
// table holds the peer's socket too, with the user that owns it, as an ident
// check reads it, and with the bytes it received and those waiting there unread), how many bytes
// it has received and how many of them wait unread, and how many of those it
// sent have been acknowledged. The endpoint asks this of the connections it
// accepts.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace relvo {

// All bytes the TCP socket `fd` has received so far, read or not (nothing
// when the kernel does not say).
std::optional<std::uint64_t> bytes_received(int fd);

// All bytes sent on the TCP socket `fd` that its peer has acknowledged so
// far (nothing when the kernel does not say).
std::optional<std::uint64_t> bytes_acked(int fd);

// Bytes that have arrived on `fd` and wait to be read.
std::size_t unread_bytes(int fd);

// True for 127.0.0.0/8, ::1 and the IPv4-mapped form of 127.0.0.0/8.
bool is_loopback_address(const sockaddr* address);

struct PeerOwner {
  std::optional<uid_t> uid;  // the user owning the peer's socket, when it could be read
  std::string problem;       // else why not
};

// Where a SocketTable reads the kernel's socket table from.
struct SocketTableSources {
  bool sock_diag = true;               // the sock_diag netlink interface, when the kernel answers it
  std::string proc_net = "/proc/net";  // the directory holding the text tables tcp and tcp6
};

// Looks sockets up by their four addresses in the kernel's socket table: by
// the sock_diag netlink interface, one question and one answer at a time, or,
// where the kernel does not answer that, in /proc/net/tcp and tcp6.
class SocketTable {
 public:
  enum class Source { SockDiag, ProcNet, None };

  // Chooses the source once: the first one that finds the listening socket
  // bound at `listening` (which this process holds) is used for every lookup.
  // When none does, the table is blind and says why.
  explicit SocketTable(const sockaddr* listening, SocketTableSources sources = {});
  ~SocketTable();
  SocketTable(const SocketTable&) = delete;
  SocketTable& operator=(const SocketTable&) = delete;

  Source source() const { return source_; }
  // Why no source could be used; empty unless source() is None.
  const std::string& blind_reason() const { return blind_reason_; }

  // The owner of the socket at the other end of a TCP connection between
  // `local` (this end's address) and `peer`. Only a socket of this host that
  // is still held by a process and connected to exactly this end counts: a
  // socket its process has closed (one in TIME_WAIT, or orphaned while it
  // finishes) shows no owner, and a listening socket that happens to hold the
  // peer's port is not the peer. A peer of an IPv4 connection may be an IPv4
  // socket or a dual-stack IPv6 one, which the table lists with the
  // IPv4-mapped forms of the addresses; both are found.
  PeerOwner owner_of_peer(const sockaddr* local, const sockaddr* peer);
  // The same for many peers of `local` at once: the text tables are read
  // once for all of them. The owners come in the order of `peers`.
  std::vector<PeerOwner> owners_of_peers(const sockaddr* local, const std::vector<const sockaddr*>& peers);

  // The bytes the process at the peer's socket of such a connection has read
  // from it so far: all that arrived there, less what waits there unread.
  // Only through sock_diag, one question, cheap enough to ask again and
  // again; nothing from the text tables, from a kernel that does not count
  // the bytes a socket received, nor when the peer's socket is not found as
  // for owner_of_peer.
  std::optional<std::uint64_t> read_by_peer(const sockaddr* local, const sockaddr* peer);

 private:
  Source source_ = Source::None;
  std::string blind_reason_;
  std::string proc_net_;
  int netlink_ = -1;
  unsigned sequence_ = 0;
};

}  // namespace relvo
