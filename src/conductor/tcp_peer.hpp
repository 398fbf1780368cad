// What the kernel tells of a TCP connection without reading from it: who is
// at its other end when that is a process of this host (the kernel's socket
// table holds the peer's socket too, with the user that owns it, as an ident
// check reads it), how many bytes it has received and how many of them wait
// unread. The endpoint asks this of the connections it accepts.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace relvo {

// All bytes the TCP socket `fd` has received so far, read or not (nothing
// when the kernel does not say).
std::optional<std::uint64_t> bytes_received(int fd);

// Bytes that have arrived on `fd` and wait to be read.
std::size_t unread_bytes(int fd);

// True for 127.0.0.0/8, ::1 and the IPv4-mapped form of 127.0.0.0/8.
bool is_loopback_address(const sockaddr* address);

struct PeerOwner {
  std::optional<uid_t> uid;  // the user owning the peer's socket, when it could be read
  std::string problem;       // else why not
};

// Looks sockets up by their four addresses in the kernel's socket table
// (the sock_diag netlink interface), one question and one answer at a time.
class SocketTable {
 public:
  SocketTable();  // opens the netlink socket; when that fails every lookup says why
  ~SocketTable();
  SocketTable(const SocketTable&) = delete;
  SocketTable& operator=(const SocketTable&) = delete;

  // The owner of the socket at the other end of the connected TCP socket
  // `fd`. Only a socket of this host that is still held by a process and
  // connected to exactly this one counts: a socket its process has closed
  // (one in TIME_WAIT, or orphaned while it finishes) shows no owner, and a
  // listening socket that happens to hold the peer's port is not the peer.
  PeerOwner owner_of_peer(int fd);

 private:
  int netlink_ = -1;
  int open_error_ = 0;
  unsigned sequence_ = 0;
};

}  // namespace relvo
