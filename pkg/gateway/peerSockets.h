#pragma once

// The process's accepted TCP connections by their peer, named as gRPC names a call's peer
// ("ipv4:10.0.0.1:5000", "ipv6:[::1]:5000"), and how many bytes each peer has taken: what its
// system has acknowledged of what the process sent on the connection. The reply budget tells by
// it that a caller takes bytes while none of its replies is whole yet.
//
// The process's accept and close wrappers record connections (internal/app/descriptors.h); one
// that was never recorded, or whose name two open connections share, is unknown. Thread-safe.

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

namespace dmzproxy::gateway {

// Records `fd`, a connection just accepted, under its peer's name; a descriptor that is not a
// TCP connection is left out, and so is one that finds no memory for its record.
void NotePeerSocket(int fd) noexcept;

// Forgets `fd`, if recorded. Call it before the descriptor is closed, so that its number cannot
// be taken again meanwhile.
void ForgetPeerSocket(int fd) noexcept;

// The bytes that the peer `peer` has acknowledged on its connection so far; none when the
// connection is unknown or the system does not tell.
std::optional<uint64_t> PeerBytesTaken(const std::string& peer);

// `address` named as gRPC names a peer; empty for a family other than IPv4 and IPv6. An IPv6
// address that maps an IPv4 one is named as the IPv4 address.
std::string PeerName(const sockaddr* address, socklen_t length);

}  // namespace dmzproxy::gateway
