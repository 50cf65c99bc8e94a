#pragma once

// The process's accepted TCP connections by their peer's address, and what each connection has
// carried, asked for by the text that gRPC gives a call's peer (grpc::ServerContext::peer()). The
// reply budget tells by it that a caller takes bytes while none of its replies is whole yet.
//
// The process's accept and close wrappers record connections (internal/app/descriptors.h); one
// that was never recorded, or whose address two open connections share, is unknown. Thread-safe.
// Lookups allocate nothing and never throw.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dmzproxy::gateway {

// Records `fd`, a connection just accepted, under its peer's address; a descriptor that is not a
// TCP connection is left out, and so is one that finds no memory for its record.
void NotePeerSocket(int fd) noexcept;

// Forgets `fd`, if recorded. Call it before the descriptor is closed, so that its number cannot
// be taken again meanwhile.
void ForgetPeerSocket(int fd) noexcept;

// What one connection has carried so far, as the system counts it.
struct PeerTraffic {
  uint64_t Acked = 0;     // bytes this process sent that the peer's system has acknowledged
  uint64_t Received = 0;  // bytes the peer sent that this host has received in order
};

// The traffic of the connection of `peer`, a peer text as gRPC gives it; none when the text
// names no address, the connection is unknown, or the system does not tell.
std::optional<PeerTraffic> PeerTrafficOf(const std::string& peer) noexcept;

// `address` named as gRPC names a peer ("ipv4:10.0.0.1:5000", "ipv6:%5B::1%5D:5000",
// "ipv6:%5Bfe80::1%252%5D:5000"); empty for a family other than IPv4 and IPv6. An IPv6 address
// that maps an IPv4 one is named as the IPv4 address.
std::string PeerName(const sockaddr* address, socklen_t length);

namespace detail {

// A connection's far end as the registry keys it. An IPv6 address that maps an IPv4 one is held
// as the IPv4 address, so that both spellings of one peer meet.
struct PeerAddress {
  sa_family_t Family = AF_UNSPEC;   // AF_INET or AF_INET6
  std::array<uint8_t, 16> Bytes{};  // network order; IPv4 in the first 4, the rest zero
  uint16_t Port = 0;
  uint32_t Scope = 0;  // IPv6: the interface of a scoped (link-local) address, else 0
  bool operator==(const PeerAddress&) const = default;
};

// `text` read as a gRPC peer text: "ipv4:A.B.C.D:PORT", or "ipv6:%5BADDR%5D:PORT" (hex digits of
// either case) or "ipv6:[ADDR]:PORT", where ADDR may end in a numeric zone "%25N" or "%N" ("%25"
// wins when more follows it). None for anything else.
std::optional<PeerAddress> ParsePeer(std::string_view text) noexcept;

// The address held in `address`; none for a family other than IPv4 and IPv6, or a short length.
std::optional<PeerAddress> AddressOf(const sockaddr* address, socklen_t length) noexcept;

}  // namespace detail

}  // namespace dmzproxy::gateway
