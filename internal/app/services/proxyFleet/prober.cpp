/*
 * Probes a server by opening a TCP connection, or by fetching its service information as JSON over
 * plain HTTP/1.1, using non-blocking sockets. Each probe fixes one deadline at its start and hands
 * it to name lookup, connect, send and receive, so the limit covers the probe as a whole. Failures
 * come back as a Status whose text names the stage that failed. NetProber holds no state; the one
 * thing that can outlast a call is the helper thread of a slow lookup.
 */
#include "internal/app/services/proxyFleet/prober.h"

#include <utility>  // Boost 1.74 needs it first under C++20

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
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace dmzproxy::services {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The host without the brackets of an IPv6 literal.
std::string bareHost(std::string_view host) {
  // The size test comes first because front() and back() are undefined on an empty view. "[::1]"
  // becomes "::1", the form the address functions accept.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return std::string(host.substr(1, host.size() - 2));
  }
  return std::string(host);
}

// An errno text as the dial messages write it: "connection refused".
std::string errnoText(int err) {
  std::string text = std::generic_category().message(err);
  // Only the first letter is lowered: 'C' is 67, and 67 + 32 = 99 is 'c'. Text that does not start
  // with a capital stays as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// The storage has room for IPv4 and IPv6 alike. The length is what connect needs for the family in
// use, and the family tells how the storage is to be read.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

std::string addressText(const Address& address, int port) {
  // Sized for the longest IPv6 text, so IPv4 fits too. The zeroes make it an empty string if the
  // conversion fails.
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
  // Whenever lookup leaves this empty it sets `error`, so callers test the error alone and may
  // then count on at least one address.
  std::vector<Address> addresses;
  std::string error;
};

Resolved lookup(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would list the same address several times, once for each
  // type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  Resolved out;
  if (rc != 0) {
    // EAI_SYSTEM means that the real reason is in errno, which has to be read before another call
    // changes it.
    out.error = rc == EAI_SYSTEM ? errnoText(errno) : gai_strerror(rc);
    return out;
  }
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // A longer address would be copied past the end of the storage.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address address;
    std::memcpy(&address.storage, ai->ai_addr, ai->ai_addrlen);
    address.length = ai->ai_addrlen;
    address.family = ai->ai_family;
    out.addresses.push_back(address);
  }
  // The list belongs to the resolver. The addresses were copied out above, so nothing points into
  // it any more.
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
  // Both pointers view the same storage, and the one whose parse succeeds fills it in.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&numeric.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&numeric.storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    // The cast loses nothing, because both callers reject ports outside 0 to 65535 before they
    // come here.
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

  // Owned by the caller and the helper together, so whichever finishes last frees it. The lock
  // guards `result`.
  struct Shared {
    std::mutex lock;
    std::condition_variable done;
    std::optional<Resolved> result;
  };
  auto shared = std::make_shared<Shared>();
  try {
    // Host and port are captured by value, because the caller may have returned long before the
    // lookup ends.
    std::thread([shared, host, port] {
      Resolved resolved;
      // An exception that left the thread's function would end the whole process, so it is turned
      // into a lookup error.
      try {
        resolved = lookup(host, port);
      } catch (const std::exception& e) {
        resolved = Resolved{{}, e.what()};
      }
      // Locked only after the lookup is over. Holding it during the lookup would keep the caller
      // from returning at its deadline.
      std::lock_guard<std::mutex> hold(shared->lock);
      shared->result = std::move(resolved);
      shared->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Resolved{{}, e.what()};
  }
  std::unique_lock<std::mutex> hold(shared->lock);
  // The condition covers an answer that arrives before the wait begins as well as wake-ups without
  // a cause.
  if (!shared->done.wait_until(hold, deadline, [&] { return shared->result.has_value(); })) {
    return std::nullopt;
  }
  return std::move(shared->result);
}

// Connects to `address` by `deadline`: the non-blocking socket, or -1 with the reason in
// `failure`.
int connectSocketBy(const Address& address, SteadyClock::time_point deadline,
                    std::string& failure) {
  const int fd = socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    failure = "socket: " + errnoText(errno);
    return -1;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    // On a non-blocking socket this error is the normal case: the connection is still being made,
    // and the loop below waits for its outcome.
    if (errno != EINPROGRESS) {
      failure = "connect: " + errnoText(errno);
    } else {
      for (;;) {
        // Rounded up, so that 0.4 ms left becomes a wait of 1 ms. Rounding down would give 0 and
        // report the time-out too early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) {
          failure = "i/o timeout";
          break;
        }
        pollfd pfd{fd, POLLOUT, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
        // A signal cut the wait short. The next turn works out the time left afresh, so
        // interruptions do not extend the deadline.
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
          failure = "poll: " + errnoText(errno);
          break;
        }
        if (ready == 0) continue;  // the loop's deadline check reports the time-out
        // The socket becomes writable when the attempt ends, whether it worked or not. SO_ERROR
        // tells which: 0 for connected, else the errno of the failure.
        int err = 0;
        socklen_t length = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
        if (err != 0) failure = "connect: " + errnoText(err);
        break;
      }
    }
  }
  // The text doubles as the success flag, so it must be empty when the function is entered.
  if (!failure.empty()) {
    close(fd);
    return -1;
  }
  return fd;
}

// Connects to `address` by `deadline`: empty on success, else the reason.
std::string connectBy(const Address& address, SteadyClock::time_point deadline) {
  std::string failure;
  const int fd = connectSocketBy(address, deadline, failure);
  // An open connection is all the probe wants to know, so it is closed without sending anything.
  if (fd >= 0) close(fd);
  return failure;
}

// Characters that would change the request when written into the URL's host.
std::optional<char> badHostCharacter(std::string_view host) {
  for (const char c : host) {
    // Compared unsigned, because where char is signed a byte such as 0xC3 would be negative and
    // wrongly count as a control character.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F || c == '/' || c == '?' || c == '#' || c == '@') {
      return c;
    }
  }
  return std::nullopt;
}

std::string quoteCharacter(char c) {
  const auto b = static_cast<unsigned char>(c);
  // A control character is written as its code, so a line feed shows as "\x0a" and does not break
  // the message's line.
  if (b < 0x20 || b == 0x7F) return fmt::format("\"\\x{:02x}\"", b);
  return fmt::format("\"{}\"", c);
}

// Waits until `fd` is ready for `events` or `deadline` passes (false).
bool waitFor(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, events, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // Only a time-out gives false. A poll error counts as ready, and the caller's next send or
    // receive then reports the cause.
    return ready != 0;
  }
}

// Closes a descriptor when it goes out of scope.
struct ClosingFd {
  // -1 means that nothing is open. Assigning a new descriptor does not close the old one, so this
  // is set only while it is -1.
  int fd = -1;
  ~ClosingFd() {
    if (fd >= 0) close(fd);
  }
};

class NetProber final : public Prober {
 public:
  Status DialTCP(const std::string& host, int64_t port) override;
  Result<version::ServiceInfo> GetServiceInfo(const std::string& host, int64_t port) override;
};

Status NetProber::DialTCP(const std::string& host, int64_t port) {
  const auto deadline = SteadyClock::now() + kTCPProbeTimeout;
  // Has to come before the port is narrowed: as a 16-bit value, 65537 would turn into port 1.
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
    // With three addresses and 9 s left the first gets 3 s. If it fails at once, the second gets
    // half of what remains, about 4.5 s. With 3 s left for three addresses the even share of 1 s
    // is raised to 2 s.
    const auto share = std::max<SteadyClock::duration>(
        (deadline - now) / static_cast<int64_t>(count - i), std::chrono::seconds(2));
    // The 2 s minimum can reach past the deadline, which must still hold.
    const auto until = std::min(deadline, now + share);
    const Address& address = resolved->addresses[i];
    const std::string failure = connectBy(address, until);
    if (failure.empty()) return OkStatus();
    // Later failures are dropped, so the message is about the address the resolver put first.
    if (firstFailure.empty()) {
      firstFailure =
          fmt::format("dial tcp {}: {}", addressText(address, static_cast<int>(port)), failure);
    }
  }
  // No address was tried, because the lookup had used up the time.
  if (firstFailure.empty()) {
    firstFailure = fmt::format("dial tcp {}: i/o timeout", JoinHostPort(name, port));
  }
  return Status::Error(firstFailure);
}

Result<version::ServiceInfo> NetProber::GetServiceInfo(const std::string& host, int64_t port) {
  const auto deadline = SteadyClock::now() + kServiceInfoTimeout;
  // Used for messages only; the request itself is put together further down.
  const std::string url = fmt::format("http://{}/service-info", JoinHostPort(host, port));
  // Must come before the request is built, since the host is copied into its Host header, where a
  // line break would start a new header line.
  if (std::optional<char> bad = badHostCharacter(host)) {
    return Status::Error(
        fmt::format("prepare request err: parse \"{}\": invalid character {} in host name", url,
                    quoteCharacter(*bad)));
  }
  // A negative port is reported as a fault in the URL, one above 65535 as a failed dial. The two
  // are therefore tested apart, with the empty host between them.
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

  // Wording for failures up to the end of the response header. Once the header is complete, errors
  // begin with "body read err" instead.
  const auto doError = [&](std::string_view reason) {
    return Status::Error(fmt::format("do request err: Get \"{}\": {}", url, reason));
  };
  const std::string name = bareHost(host);
  std::optional<Resolved> resolved = resolveBy(name, static_cast<int>(port), deadline);
  if (!resolved) return doError("context deadline exceeded");
  if (!resolved->error.empty()) {
    return doError(fmt::format("dial tcp: lookup {}: {}", name, resolved->error));
  }
  ClosingFd conn;
  std::string firstFailure;
  // Unlike DialTCP, this gives each address all the time that is left, and the first one that
  // connects carries the exchange.
  for (const Address& address : resolved->addresses) {
    std::string failure;
    conn.fd = connectSocketBy(address, deadline, failure);
    if (conn.fd >= 0) break;
    if (firstFailure.empty()) {
      firstFailure =
          fmt::format("dial tcp {}: {}", addressText(address, static_cast<int>(port)), failure);
    }
  }
  if (conn.fd < 0) {
    // Once the deadline has passed, the time-out is reported in place of the first address's
    // error.
    if (SteadyClock::now() >= deadline) return doError("context deadline exceeded");
    return doError(firstFailure);
  }

  // "Connection: close" asks the server to close after its answer, so a body sent without a length
  // ends with the connection.
  const std::string request =
      fmt::format("GET /service-info HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n",
                  JoinHostPort(host, port));
  for (std::string_view rest = request; !rest.empty();) {
    // send may take only part of the request, and the rest goes out in the next turn. MSG_NOSIGNAL
    // turns a connection closed by the peer into an error instead of a signal that would end the
    // process.
    const ssize_t n = send(conn.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(conn.fd, POLLOUT, deadline)) return doError("context deadline exceeded");
      continue;
    }
    return doError("write: " + errnoText(errno));
  }

  // The answer, parsed as it arrives; the parser bounds the header block and the body.
  namespace http = boost::beast::http;
  http::response_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kServiceInfoHeaderLimit));
  parser.body_limit(kServiceInfoBodyLimit);
  // Not eager: Beast 1.74 loses a response's body-limit error when the body follows the header
  // in the same call, so the header and each part of the body are put one call at a time.
  std::string pending;  // bytes read and not yet taken by the parser
  char buf[16 * 1024];
  const auto failed = [&](const boost::system::error_code& ec) {
    // The two limits have their own wording, so they are tested before the general split into
    // header and body errors.
    if (ec == http::error::header_limit) {
      return doError(
          fmt::format("response header block larger than {} bytes", kServiceInfoHeaderLimit));
    }
    if (ec == http::error::body_limit) {
      return Status::Error(
          fmt::format("body read err: body larger than {} bytes", kServiceInfoBodyLimit));
    }
    if (parser.is_header_done()) return Status::Error("body read err: " + ec.message());
    return doError("malformed HTTP response: " + ec.message());
  };
  while (!parser.is_done()) {
    const ssize_t n = recv(conn.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(conn.fd, POLLIN, deadline)) {
        if (parser.is_header_done())
          return Status::Error("body read err: context deadline exceeded");
        return doError("context deadline exceeded");
      }
      continue;
    }
    if (n < 0) {
      if (parser.is_header_done()) return Status::Error("body read err: " + errnoText(errno));
      return doError("read: " + errnoText(errno));
    }
    boost::system::error_code ec;
    if (n == 0) {
      // Nothing has been parsed yet, so there is no message for put_eof to finish.
      if (!parser.got_some()) return doError("the server closed the connection without an answer");
      // Completes a body that has no stated length, and sets an error if the message was cut
      // short.
      parser.put_eof(ec);
      if (ec) return failed(ec);
      break;
    }
    pending.append(buf, static_cast<size_t>(n));
    // Several calls may be needed for one read, for example one for the header and one for the
    // body. Bytes after the end of the message are left unused.
    while (!pending.empty() && !parser.is_done()) {
      const size_t used = parser.put(boost::asio::buffer(pending), ec);
      // Runs before the error tests, because the parser may have taken bytes even when it asks for
      // more.
      pending.erase(0, used);
      // Not a failure: the unfinished part stays at the front of `pending`, and the next read is
      // added behind it.
      if (ec == http::error::need_more) {
        break;
      }
      if (ec) return failed(ec);
    }
  }
  Result<version::ServiceInfo> info = version::DecodeServiceInfo(parser.get().body());
  if (!info.ok()) return Status::Error("unmarshal body json err: " + info.status().message());
  return info;
}

}  // namespace

std::shared_ptr<Prober> NewNetProber() { return std::make_shared<NetProber>(); }

std::string JoinHostPort(std::string_view host, int64_t port) {
  // A colon marks an IPv6 address, which needs brackets to keep it apart from the port: "::1" and
  // 80 give "[::1]:80". A host that already has brackets gets no second pair.
  if (host.find(':') != std::string_view::npos && !(host.size() >= 2 && host.front() == '[')) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

}  // namespace dmzproxy::services
