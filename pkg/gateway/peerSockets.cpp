#include "pkg/gateway/peerSockets.h"

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>

#include <cstddef>
#include <mutex>
#include <unordered_map>

namespace dmzproxy::gateway {

namespace {

// A name that two open connections share: neither can be told apart by it.
constexpr int kShared = -1;

// The connections open under one name.
struct Named {
  int fd = -1;  // kShared once two have been open under it at once
  int open = 0;
};

struct Registry {
  std::mutex lock;  // guards both maps, and keeps a recorded descriptor open while it is read
  std::unordered_map<int, std::string> byFd;
  std::unordered_map<std::string, Named> byPeer;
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
  // A shared name stays unknown until its last connection is gone.
  auto named = r.byPeer.find(it->second);
  if (named != r.byPeer.end() && --named->second.open == 0) {
    r.byPeer.erase(named);
  }
  r.byFd.erase(it);
}

}  // namespace

std::string PeerName(const sockaddr* address, socklen_t length) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    return "ipv4:" + std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  if (address->sa_family != AF_INET6 || length < sizeof(sockaddr_in6)) {
    return "";
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
  const uint16_t port = ntohs(v6->sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
    inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof(text));
    return "ipv4:" + std::string(text) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
  std::string host = text;
  if (v6->sin6_scope_id != 0) {
    host += "%25" + std::to_string(v6->sin6_scope_id);
  }
  return "ipv6:[" + host + "]:" + std::to_string(port);
}

void NotePeerSocket(int fd) noexcept {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  try {
    std::string peer = PeerName(reinterpret_cast<sockaddr*>(&address), length);
    if (peer.empty()) {
      return;
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    // A number recorded still was closed without the wrapper (a raw system call): that
    // connection is gone.
    forget(r, fd);
    std::string& named = r.byFd[fd];
    Named& record = r.byPeer[peer];
    record.fd = record.open == 0 ? fd : kShared;
    ++record.open;
    named = std::move(peer);
  } catch (...) {
    // Out of memory: the connection is not known by its name.
  }
}

void ForgetPeerSocket(int fd) noexcept {
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  forget(r, fd);
}

std::optional<uint64_t> PeerBytesTaken(const std::string& peer) {
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  auto it = r.byPeer.find(peer);
  if (it == r.byPeer.end() || it->second.fd == kShared) {
    return std::nullopt;
  }
  tcp_info info{};
  socklen_t length = sizeof(info);
  if (getsockopt(it->second.fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) {
    return std::nullopt;
  }
  return info.tcpi_bytes_acked;
}

}  // namespace dmzproxy::gateway
