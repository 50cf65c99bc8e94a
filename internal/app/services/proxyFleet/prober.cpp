#include "internal/app/services/proxyFleet/prober.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

namespace dmzproxy::services {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The host without the brackets of an IPv6 literal.
std::string bareHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return std::string(host.substr(1, host.size() - 2));
  }
  return std::string(host);
}

// An errno text as the dial messages write it: "connection refused".
std::string errnoText(int err) {
  std::string text = std::generic_category().message(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

std::string addressText(const Address& address, int port) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = address.family == AF_INET6
                        ? static_cast<const void*>(
                              &reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr)
                        : static_cast<const void*>(
                              &reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr);
  inet_ntop(address.family, raw, text, sizeof text);
  return JoinHostPort(text, port);
}

// The result of one name resolution: addresses, or the resolver's message.
struct Resolved {
  std::vector<Address> addresses;
  std::string error;
};

Resolved lookup(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  Resolved out;
  if (rc != 0) {
    out.error = rc == EAI_SYSTEM ? errnoText(errno) : gai_strerror(rc);
    return out;
  }
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address address;
    std::memcpy(&address.storage, ai->ai_addr, ai->ai_addrlen);
    address.length = ai->ai_addrlen;
    address.family = ai->ai_family;
    out.addresses.push_back(address);
  }
  freeaddrinfo(list);
  if (out.addresses.empty()) out.error = "no suitable address found";
  return out;
}

// Resolves `host` by `deadline`. A numeric address resolves at once; a name is looked up on a
// helper thread, because the system resolver blocks without a time limit. nullopt when the
// deadline passes first; the helper then ends on its own and its answer is dropped.
std::optional<Resolved> resolveBy(const std::string& host, int port,
                                  SteadyClock::time_point deadline) {
  Address numeric;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&numeric.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&numeric.storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    numeric.family = AF_INET;
    numeric.length = sizeof(sockaddr_in);
    return Resolved{{numeric}, {}};
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    numeric.family = AF_INET6;
    numeric.length = sizeof(sockaddr_in6);
    return Resolved{{numeric}, {}};
  }

  struct Shared {
    std::mutex lock;
    std::condition_variable done;
    std::optional<Resolved> result;
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, host, port] {
      Resolved resolved;
      try {
        resolved = lookup(host, port);
      } catch (const std::exception& e) {
        resolved = Resolved{{}, e.what()};
      }
      std::lock_guard<std::mutex> hold(shared->lock);
      shared->result = std::move(resolved);
      shared->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Resolved{{}, e.what()};
  }
  std::unique_lock<std::mutex> hold(shared->lock);
  if (!shared->done.wait_until(hold, deadline, [&] { return shared->result.has_value(); })) {
    return std::nullopt;
  }
  return std::move(shared->result);
}

// Connects to `address` by `deadline`: empty on success, else the reason.
std::string connectBy(const Address& address, SteadyClock::time_point deadline) {
  const int fd = socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket: " + errnoText(errno);
  std::string failure;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    if (errno != EINPROGRESS) {
      failure = "connect: " + errnoText(errno);
    } else {
      for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) {
          failure = "i/o timeout";
          break;
        }
        pollfd pfd{fd, POLLOUT, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
          failure = "poll: " + errnoText(errno);
          break;
        }
        if (ready == 0) continue;  // the loop's deadline check reports the time-out
        int err = 0;
        socklen_t length = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
        if (err != 0) failure = "connect: " + errnoText(err);
        break;
      }
    }
  }
  close(fd);
  return failure;
}

// Characters that would change the request when written into the URL's host.
std::optional<char> badHostCharacter(std::string_view host) {
  for (const char c : host) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F || c == '/' || c == '?' || c == '#' || c == '@') {
      return c;
    }
  }
  return std::nullopt;
}

std::string quoteCharacter(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b < 0x20 || b == 0x7F) return fmt::format("\"\\x{:02x}\"", b);
  return fmt::format("\"{}\"", c);
}

std::string httplibErrorText(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection:
      return "connection failed";
    case httplib::Error::ConnectionTimeout:
      return "i/o timeout";
    case httplib::Error::Read:
      return "read failed";
    case httplib::Error::Write:
      return "write failed";
    case httplib::Error::Compression:
      return "decompression failed";
    default:
      return httplib::to_string(error);
  }
}

class NetProber final : public Prober {
 public:
  Status DialTCP(const std::string& host, int64_t port) override;
  Result<version::ServiceInfo> GetServiceInfo(const std::string& host, int64_t port) override;
};

Status NetProber::DialTCP(const std::string& host, int64_t port) {
  const auto deadline = SteadyClock::now() + kTCPProbeTimeout;
  if (port < 0 || port > 65535) {
    return Status::Error(fmt::format("dial tcp: address {}: invalid port", port));
  }
  const std::string name = bareHost(host);
  std::optional<Resolved> resolved = resolveBy(name, static_cast<int>(port), deadline);
  if (!resolved) return Status::Error(fmt::format("dial tcp: lookup {}: i/o timeout", name));
  if (!resolved->error.empty()) {
    return Status::Error(fmt::format("dial tcp: lookup {}: {}", name, resolved->error));
  }
  // Addresses are tried in order; each gets an even share of the time left, at least 2 s.
  std::string firstFailure;
  const size_t count = resolved->addresses.size();
  for (size_t i = 0; i < count; ++i) {
    const auto now = SteadyClock::now();
    if (now >= deadline) break;
    const auto share = std::max<SteadyClock::duration>(
        (deadline - now) / static_cast<int64_t>(count - i), std::chrono::seconds(2));
    const auto until = std::min(deadline, now + share);
    const Address& address = resolved->addresses[i];
    const std::string failure = connectBy(address, until);
    if (failure.empty()) return OkStatus();
    if (firstFailure.empty()) {
      firstFailure =
          fmt::format("dial tcp {}: {}", addressText(address, static_cast<int>(port)), failure);
    }
  }
  if (firstFailure.empty()) {
    firstFailure = fmt::format("dial tcp {}: i/o timeout", JoinHostPort(name, port));
  }
  return Status::Error(firstFailure);
}

Result<version::ServiceInfo> NetProber::GetServiceInfo(const std::string& host, int64_t port) {
  const auto deadline = SteadyClock::now() + kServiceInfoTimeout;
  const std::string url = fmt::format("http://{}/service-info", JoinHostPort(host, port));
  if (std::optional<char> bad = badHostCharacter(host)) {
    return Status::Error(
        fmt::format("prepare request err: parse \"{}\": invalid character {} in host name", url,
                    quoteCharacter(*bad)));
  }
  if (port < 0) {
    return Status::Error(fmt::format(
        "prepare request err: parse \"{}\": invalid port \":{}\" after host", url, port));
  }
  if (host.empty()) {
    return Status::Error(fmt::format("do request err: Get \"{}\": no host in request URL", url));
  }
  if (port > 65535) {
    return Status::Error(
        fmt::format("do request err: Get \"{}\": dial tcp: address {}: invalid port", url, port));
  }

  // The request runs on a helper thread, so that name resolution and a slow peer count against
  // the one time limit; at the limit the helper is cut off and its answer dropped.
  struct Shared {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> headersRead{false};
    bool tooLarge = false;
    std::string body;
    httplib::Error error = httplib::Error::Success;
  };
  auto shared = std::make_shared<Shared>();
  auto client = std::make_shared<httplib::Client>(bareHost(host), static_cast<int>(port));
  client->set_follow_location(false);
  client->set_keep_alive(false);
  // The client's own limits only end an abandoned helper; the one limit above decides first.
  const auto helperLimit = kServiceInfoTimeout + std::chrono::seconds(1);
  client->set_connection_timeout(helperLimit);
  client->set_read_timeout(helperLimit);
  client->set_write_timeout(helperLimit);
  const httplib::Headers headers = {{"Host", JoinHostPort(host, port)}, {"Connection", "close"}};

  try {
    std::thread([shared, client, headers] {
      std::string body;
      bool tooLarge = false;
      httplib::Error error = httplib::Error::Unknown;
      try {
        httplib::Result result = client->Get(
            "/service-info", headers,
            [&](const httplib::Response&) {
              shared->headersRead = true;
              return !shared->cancelled.load();
            },
            [&](const char* data, size_t length) {
              if (shared->cancelled) return false;
              if (body.size() + length > kServiceInfoBodyLimit) {
                tooLarge = true;
                return false;
              }
              body.append(data, length);
              return true;
            });
        error = result.error();
      } catch (...) {
        error = httplib::Error::Unknown;
      }
      std::lock_guard<std::mutex> hold(shared->lock);
      shared->finished = true;
      shared->error = error;
      shared->tooLarge = tooLarge;
      shared->body = std::move(body);
      shared->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Status::Error(fmt::format("do request err: Get \"{}\": {}", url, e.what()));
  }

  std::unique_lock<std::mutex> hold(shared->lock);
  if (!shared->done.wait_until(hold, deadline, [&] { return shared->finished; })) {
    shared->cancelled = true;
    hold.unlock();
    client->stop();
    if (shared->headersRead) return Status::Error("body read err: context deadline exceeded");
    return Status::Error(fmt::format("do request err: Get \"{}\": context deadline exceeded", url));
  }
  if (shared->tooLarge) {
    return Status::Error(
        fmt::format("body read err: body larger than {} bytes", kServiceInfoBodyLimit));
  }
  if (shared->error != httplib::Error::Success) {
    if (shared->headersRead) {
      return Status::Error("body read err: " + httplibErrorText(shared->error));
    }
    return Status::Error(
        fmt::format("do request err: Get \"{}\": {}", url, httplibErrorText(shared->error)));
  }
  Result<version::ServiceInfo> info = version::DecodeServiceInfo(shared->body);
  if (!info.ok()) return Status::Error("unmarshal body json err: " + info.status().message());
  return info;
}

}  // namespace

std::shared_ptr<Prober> NewNetProber() { return std::make_shared<NetProber>(); }

std::string JoinHostPort(std::string_view host, int64_t port) {
  if (host.find(':') != std::string_view::npos && !(host.size() >= 2 && host.front() == '[')) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

}  // namespace dmzproxy::services
