/*
 * Keeps a table of accepted TCP connections by their peer's address, and asks the kernel how many
 * bytes a connection has carried. Recording and lookup meet in PeerAddress: one side builds it
 * from the socket's own address, the other parses it from gRPC's peer text, and both turn an
 * IPv4-mapped IPv6 address into plain IPv4, so that the keys are equal. One mutex guards two maps
 * that change together, descriptor to address and address to descriptor. A descriptor must be
 * forgotten before it is closed, or a lookup could read another connection that took its number.
 */
#include "pkg/gateway/peerSockets.h"

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace dmzproxy::gateway {

using detail::PeerAddress;

namespace {

// A name that two open connections share: neither can be told apart by it.
constexpr int kShared = -1;

// The connections open under one address.
struct Named {
  int fd = -1;  // kShared while two or more are open under it
  // Equals the number of byFd entries that hold this address; the record goes when it reaches 0.
  int open = 0;
};

struct AddressHash {
  // Mixes in each field that operator== compares, so peers on one host that differ only in port
  // still get different hashes.
  size_t operator()(const PeerAddress& a) const noexcept {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    auto mix = [&h](uint64_t byte) { h = (h ^ byte) * 1099511628211ull; };
    for (uint8_t b : a.Bytes) {
      mix(b);
    }
    mix(a.Family);
    mix(a.Port & 0xff);
    mix(a.Port >> 8);
    for (int shift = 0; shift < 32; shift += 8) {
      mix((a.Scope >> shift) & 0xff);
    }
    return static_cast<size_t>(h);
  }
};

struct Registry {
  std::mutex lock;  // guards both maps, and keeps a recorded descriptor open while it is read
  std::unordered_map<int, PeerAddress> byFd;
  std::unordered_map<PeerAddress, Named, AddressHash> byPeer;
};

// Never destroyed: the wrappers may run on any thread until the process ends.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// Requires: r.lock held.
void forget(Registry& r, int fd) {
  auto it = r.byFd.find(fd);
  if (it == r.byFd.end()) {
    return;
  }
  // A copy, since erasing the entry destroys the address that it holds.
  const PeerAddress address = it->second;
  r.byFd.erase(it);
  auto named = r.byPeer.find(address);
  if (named == r.byPeer.end()) {
    return;
  }
  // With descriptors 7 and 9 under one address, forgetting 9 takes the count from 2 to 1, and the
  // scan finds 7, as 9 has already left byFd. From 3 to 2 the address stays shared.
  if (--named->second.open == 0) {
    r.byPeer.erase(named);
  } else if (named->second.open == 1) {
    // The address names one connection again: the one left. Rare, so found by a scan.
    for (const auto& [other, at] : r.byFd) {
      if (at == address) {
        named->second.fd = other;
        break;
      }
    }
  }
}

// Takes `bytes` in network order and `port` in host order. The other 12 bytes and the scope stay
// zero, which equality with another record of the same peer depends on.
PeerAddress v4Address(const void* bytes, uint16_t port) {
  PeerAddress a;
  a.Family = AF_INET;
  std::memcpy(a.Bytes.data(), bytes, 4);
  a.Port = port;
  return a;
}

// Leaves `text` as it was when the prefix does not match, so that a caller can try another one.
bool consume(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) {
    return false;
  }
  text.remove_prefix(prefix.size());
  return true;
}

// A percent-encoded bracket: '%', '5', then `letter` in either case.
bool isEncoded(std::string_view text, char letter) {
  return text.size() >= 3 && text[0] == '%' && text[1] == '5' && (text[2] | 0x20) == letter;
}

// False for empty text, which is how an empty port, zone or address is refused.
bool allOf(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

constexpr std::string_view kDigits = "0123456789";

// Decimal digits only, up to `most`.
std::optional<uint64_t> number(std::string_view text, uint64_t most) {
  // Ten digits are enough for UINT32_MAX, and the largest ten-digit value fits in 64 bits, so the
  // sum below cannot overflow before it is compared with `most`.
  if (!allOf(text, kDigits) || text.size() > 10) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > most) {
    return std::nullopt;
  }
  return value;
}

// The host part and the port of "HOST:PORT".
std::optional<uint16_t> splitPort(std::string_view& text) {
  // The last colon, because an IPv6 host has colons of its own.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  const std::optional<uint64_t> port = number(text.substr(colon + 1), 65535);
  text = text.substr(0, colon);
  if (!port) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(*port);
}

// inet_pton over `text`, which holds only the characters of `family`'s addresses.
bool toBytes(int family, std::string_view text, void* bytes) {
  char buffer[INET6_ADDRSTRLEN] = {};
  // Shorter than the zeroed buffer, so a terminator remains for inet_pton. The character check
  // also refuses an embedded NUL, at which inet_pton would stop and accept just the part before
  // it.
  if (text.size() >= sizeof(buffer) ||
      !allOf(text, family == AF_INET ? "0123456789." : "0123456789abcdefABCDEF:.")) {
    return false;
  }
  std::memcpy(buffer, text.data(), text.size());
  return inet_pton(family, buffer, bytes) == 1;
}

std::optional<PeerAddress> parseV4(std::string_view text) {
  const std::optional<uint16_t> port = splitPort(text);
  in_addr bytes{};
  if (!port || !toBytes(AF_INET, text, &bytes)) {
    return std::nullopt;
  }
  return v4Address(&bytes, *port);
}

std::optional<PeerAddress> parseV6(std::string_view text) {
  const std::optional<uint16_t> port = splitPort(text);
  if (!port) {
    return std::nullopt;
  }
  if (consume(text, "[")) {
    if (!text.ends_with(']')) {
      return std::nullopt;
    }
    text.remove_suffix(1);
  } else if (isEncoded(text, 'b') && text.size() >= 6 &&
             isEncoded(text.substr(text.size() - 3), 'd')) {
    // Drops three characters at each end. The size check above keeps the subtraction from
    // wrapping; "%5B%5D" leaves an empty address, which toBytes refuses.
    text = text.substr(3, text.size() - 6);
  } else {
    return std::nullopt;
  }
  uint32_t scope = 0;
  if (const size_t mark = text.find('%'); mark != std::string_view::npos) {
    std::string_view zone = text.substr(mark + 1);
    // "%254" gives zone 4 and "%25254" gives 254, while "%25" alone is zone 25, since nothing
    // follows the "25".
    if (zone.size() > 2 && zone.starts_with("25")) {
      zone.remove_prefix(2);  // a URI's encoded '%'
    }
    const std::optional<uint64_t> index = number(zone, UINT32_MAX);
    // Zero is refused because a Scope of 0 stands for an address without a zone.
    if (!index || *index == 0) {
      return std::nullopt;
    }
    scope = static_cast<uint32_t>(*index);
    text = text.substr(0, mark);
  }
  in6_addr bytes{};
  if (!toBytes(AF_INET6, text, &bytes)) {
    return std::nullopt;
  }
  if (IN6_IS_ADDR_V4MAPPED(&bytes)) {
    if (scope != 0) {
      return std::nullopt;
    }
    // The IPv4 address is the last 4 of the 16 bytes.
    return v4Address(&bytes.s6_addr[12], *port);
  }
  PeerAddress a;
  a.Family = AF_INET6;
  std::memcpy(a.Bytes.data(), &bytes, sizeof(bytes));
  a.Port = *port;
  a.Scope = scope;
  return a;
}

}  // namespace

namespace detail {

std::optional<PeerAddress> ParsePeer(std::string_view text) noexcept {
  if (consume(text, "ipv4:")) {
    return parseV4(text);
  }
  if (consume(text, "ipv6:")) {
    return parseV6(text);
  }
  return std::nullopt;
}

std::optional<PeerAddress> AddressOf(const sockaddr* address, socklen_t length) noexcept {
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return v4Address(&v4->sin_addr, ntohs(v4->sin_port));
  }
  if (address->sa_family != AF_INET6 || length < sizeof(sockaddr_in6)) {
    return std::nullopt;
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
  if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
    return v4Address(&v6->sin6_addr.s6_addr[12], ntohs(v6->sin6_port));
  }
  PeerAddress a;
  a.Family = AF_INET6;
  std::memcpy(a.Bytes.data(), &v6->sin6_addr, sizeof(v6->sin6_addr));
  a.Port = ntohs(v6->sin6_port);
  a.Scope = v6->sin6_scope_id;
  return a;
}

}  // namespace detail

std::string PeerName(const sockaddr* address, socklen_t length) {
  const std::optional<PeerAddress> a = detail::AddressOf(address, length);
  if (!a) {
    return "";
  }
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(a->Family, a->Bytes.data(), text, sizeof(text));
  if (a->Family == AF_INET) {
    return "ipv4:" + std::string(text) + ":" + std::to_string(a->Port);
  }
  // gRPC names a peer by a URI: its brackets and the zone's '%' are percent-encoded.
  std::string host = text;
  // Scope 2 is written "%252", which ParsePeer reads back as 2.
  if (a->Scope != 0) {
    host += "%25" + std::to_string(a->Scope);
  }
  return "ipv6:%5B" + host + "%5D:" + std::to_string(a->Port);
}

void NotePeerSocket(int fd) noexcept {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  const std::optional<PeerAddress> peer =
      detail::AddressOf(reinterpret_cast<sockaddr*>(&address), length);
  if (!peer) {
    return;
  }
  try {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    // A number recorded still was closed without the wrapper (a raw system call): that
    // connection is gone.
    forget(r, fd);
    // Taken after forget, which may erase this very record. The reference stays valid while byFd
    // grows, as that is a separate map.
    Named& record = r.byPeer[*peer];
    try {
      r.byFd.emplace(fd, *peer);
    } catch (...) {
      // A count of 0 means that the line above has just created the record; without a byFd entry,
      // no later forget would remove it.
      if (record.open == 0) {
        r.byPeer.erase(*peer);
      }
      throw;
    }
    // The first connection under an address lends it its descriptor; a second makes it shared, and
    // PeerTrafficOf then answers none.
    record.fd = record.open == 0 ? fd : kShared;
    ++record.open;
  } catch (...) {
    // Out of memory: the connection is not known by its address.
  }
}

void ForgetPeerSocket(int fd) noexcept {
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  forget(r, fd);
}

std::optional<PeerTraffic> PeerTrafficOf(const std::string& peer) noexcept {
  const std::optional<PeerAddress> address = detail::ParsePeer(peer);
  if (!address) {
    return std::nullopt;
  }
  Registry& r = registry();
  // Held until getsockopt returns: ForgetPeerSocket waits for the same lock, so a descriptor
  // forgotten before its close cannot be closed and reused during the call.
  std::lock_guard<std::mutex> hold(r.lock);
  auto it = r.byPeer.find(*address);
  if (it == r.byPeer.end() || it->second.fd == kShared) {
    return std::nullopt;
  }
  tcp_info info{};
  socklen_t length = sizeof(info);
  // The kernel sets `length` to what it filled in, and an older one may know a shorter tcp_info.
  // Reaching the end of tcpi_bytes_received covers tcpi_bytes_acked too, which lies before it.
  if (getsockopt(it->second.fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received)) {
    return std::nullopt;
  }
  return PeerTraffic{.Acked = info.tcpi_bytes_acked, .Received = info.tcpi_bytes_received};
}

}  // namespace dmzproxy::gateway
