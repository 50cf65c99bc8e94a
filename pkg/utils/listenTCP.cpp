/*
 * Opens a listening TCP socket for an address such as host:port or [::1]:8080. ListenTCP splits
 * the text at its last colon, checks the port, resolves the host and tries the resulting addresses
 * in turn until one can be bound and listened on. Sockets that fail are closed, and if none works
 * the first error is reported. On success the descriptor passes to the caller with the address and
 * port the system assigned.
 */
#include "pkg/utils/listenTCP.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace dmzproxy::utils {
namespace {

std::string systemError(const char* step, int error) {
  return fmt::format("{}: {}", step, std::strerror(error));
}

// IPv6 gets brackets so that its own colons cannot be mistaken for the one before the port.
std::string formatAddress(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(&addr);
  ::inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(in4->sin_port));
}

}  // namespace

Result<ListeningSocket> ListenTCP(std::string_view address) {
  const std::string prefix = fmt::format("listen tcp {}: ", address);
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Status::Error(prefix + "missing port in address");
  }
  std::string host(address.substr(0, colon));
  const std::string_view portText = address.substr(colon + 1);
  // []:80 leaves an empty host here and so listens like :80.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int portNumber = -1;
  const auto [end, error] =
      std::from_chars(portText.data(), portText.data() + portText.size(), portNumber);
  // The end check refuses 80x, where from_chars stops after 80; -1 parses and falls to the range
  // check. Port 0 is accepted and lets the system choose.
  if (portText.empty() || error != std::errc() || end != portText.data() + portText.size() ||
      portNumber < 0 || portNumber > 65535) {
    return Status::Error(prefix + "invalid port");
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(portNumber);
  if (int rc =
          ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
      rc != 0) {
    return Status::Error(prefix + fmt::format("lookup {}: {}", host, ::gai_strerror(rc)));
  }
  // An empty host listens on every address: the IPv6 wildcard takes IPv4 too when it can.
  std::vector<const addrinfo*> candidates;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // These point into the list `found`, which must not be freed before the loop is over.
    candidates.push_back(ai);
  }
  if (host.empty()) {
    // Stable, so the resolver's order holds within each family.
    std::stable_partition(candidates.begin(), candidates.end(),
                          [](const addrinfo* ai) { return ai->ai_family == AF_INET6; });
  }
  std::string firstError;
  ListeningSocket bound;
  for (const addrinfo* ai : candidates) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      if (firstError.empty()) {
        firstError = systemError("socket", errno);
      }
      continue;
    }
    const int yes = 1;
    const int no = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (ai->ai_family == AF_INET6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    }
    const char* step = nullptr;
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      step = "bind";
    } else if (::listen(fd, SOMAXCONN) != 0) {
      step = "listen";
    }
    if (step != nullptr) {
      // Saved at once, since close may change errno.
      const int err = errno;
      ::close(fd);
      if (firstError.empty()) {
        firstError = systemError(step, err);
      }
      continue;
    }
    // Asked of the socket, as for port 0 the request does not hold the port in use.
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    bound.Fd = fd;
    bound.Address = formatAddress(local);
    bound.Port = local.ss_family == AF_INET6
                     ? ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port)
                     : ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    break;
  }
  ::freeaddrinfo(found);
  // Still negative when no candidate was bound, which counts on ListeningSocket starting with a
  // negative Fd.
  if (bound.Fd < 0) {
    return Status::Error(prefix + (firstError.empty() ? "no address to listen on" : firstError));
  }
  return bound;
}

}  // namespace dmzproxy::utils
