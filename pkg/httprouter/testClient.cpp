/*
 * Plays the client side of an HTTP exchange for tests: it opens a socket, optionally under TLS,
 * writes bytes as given, collects what comes back and cuts it into answers. Fetch builds a request
 * and hands it to Exchange, which drives one Conn through Open, Send and ReadAll, in that order,
 * under a single deadline. ReadAll ends on the peer's close or on the deadline, not on the end of
 * an answer, so parsing starts only after reading has stopped. Fetch and ParseResponses share
 * parseOne, which works on the collected bytes and never touches the socket.
 */
#include "pkg/httprouter/testClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace dmzproxy::httprouter::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Tries each address the host resolves to, IPv4 or IPv6, until one accepts. Returns a descriptor
// the caller must close, or -1.
int connectTo(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) {
    return -1;
  }
  int fd = -1;
  for (addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(list);
  return fd;
}

// Rounds up, so 0.4 ms left gives 1 and 0 means the deadline has passed. Negative values become 0
// because poll takes a negative timeout as "wait forever".
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// A connected socket, optionally under TLS; closed on destruction.
class Conn {
 public:
  // SSL_set_fd leaves the descriptor with its caller, so SSL_free does not close it and the close
  // here is the only one.
  ~Conn() {
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    if (fd >= 0) close(fd);
  }
  Status Open(const std::string& host, int port, bool tls, const std::vector<std::string>& alpn,
              Clock::time_point deadline) {
    fd = connectTo(host, port);
    if (fd < 0) return Status::Error("connect: " + std::string(std::strerror(errno)));
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!tls) return OkStatus();
    ctx = SSL_CTX_new(TLS_client_method());
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (!alpn.empty()) {
      std::string wire;
      // ALPN wants each name behind a one-byte length: "h2" and "http/1.1" become 2,h2,8,http/1.1,
      // 12 bytes in all. A name must therefore be 1 to 255 bytes long.
      for (const std::string& p : alpn) {
        wire += static_cast<char>(p.size());
        wire += p;
      }
      SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }
    // From here on SSL calls return WANT_READ or WANT_WRITE instead of blocking, which lets wait()
    // apply the deadline to the handshake and to all later TLS traffic.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    for (;;) {
      const int rc = SSL_connect(ssl);
      if (rc == 1) break;
      const int err = SSL_get_error(ssl, rc);
      if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) || !wait(err, deadline)) {
        return Status::Error("tls handshake failed");
      }
    }
    // When no protocol was agreed, length is 0 and `protocol` ends up empty.
    const unsigned char* chosen = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(ssl, &chosen, &length);
    protocol.assign(reinterpret_cast<const char*>(chosen), length);
    return OkStatus();
  }

  // Must come before ReadAll: a plain socket is still blocking here, so the plain branch has no
  // case for EAGAIN.
  Status Send(std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
      ssize_t n;
      if (ssl != nullptr) {
        const int rc = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
        if (rc <= 0) {
          const int err = SSL_get_error(ssl, rc);
          // The retry passes the same pointer and length, as OpenSSL demands after an unfinished
          // SSL_write; `bytes` moves on only after success.
          if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && wait(err, deadline)) {
            continue;
          }
          return Status::Error("tls write failed");
        }
        n = rc;
      } else {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
        // could end the test process.
        n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Status::Error("send: " + std::string(std::strerror(errno)));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return OkStatus();
  }

  // Reads until the peer closes (true) or the deadline passes (false).
  bool ReadAll(std::string& out, Clock::time_point deadline) {
    // A TLS socket became non-blocking in Open; a plain one does so here, so that recv can give
    // way to wait().
    if (ssl == nullptr) fcntl(fd, F_SETFL, O_NONBLOCK);
    char buf[16384];
    for (;;) {
      if (ssl != nullptr) {
        const int rc = SSL_read(ssl, buf, sizeof buf);
        if (rc > 0) {
          out.append(buf, static_cast<size_t>(rc));
          continue;
        }
        const int err = SSL_get_error(ssl, rc);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
          if (!wait(err, deadline)) return false;
          continue;
        }
        return true;  // closed, cleanly or not
      }
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) return true;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return true;  // reset: closed too
      if (!wait(SSL_ERROR_WANT_READ, deadline)) return false;
    }
  }

  std::string protocol;

 private:
  // Waits for the direction OpenSSL asked for; false means the deadline passed or poll failed. A
  // socket error or hangup also counts as ready, and the caller's next read or write then reports
  // it.
  bool wait(int sslError, Clock::time_point deadline) {
    pollfd p{fd, static_cast<short>(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    for (;;) {
      // Recomputed on each pass, so signals that interrupt poll cannot stretch the deadline.
      const int ms = remainingMs(deadline);
      if (ms == 0) return false;
      const int rc = poll(&p, 1, ms);
      if (rc < 0 && errno == EINTR) continue;
      return rc > 0;
    }
  }

  int fd = -1;
  SSL_CTX* ctx = nullptr;
  // Null means a plain connection; Send and ReadAll choose their branch by it.
  SSL* ssl = nullptr;
};

// The whole text must be a number: "1a" in base 16 gives 26, while "", "12x", "-1" and an
// overflowing value fail.
bool parseSize(std::string_view text, size_t base, size_t& out) {
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), out, static_cast<int>(base));
  return ec == std::errc() && end == text.data() + text.size();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Parses one answer at the front of `bytes`; the count of bytes it took, or 0 when incomplete.
// With `noBody` (an answer to HEAD) the body is never read.
size_t parseOne(std::string_view bytes, bool last, bool noBody, ClientResponse& out) {
  // A return of 0 also covers a malformed answer, and `out` may then be partly filled, so callers
  // must discard it. `last` says no more bytes will follow.
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  std::string_view head = bytes.substr(0, end);
  size_t at = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, at);
  const size_t blank = statusLine.find(' ');
  size_t status = 0;
  // In "HTTP/1.1 404 Not Found" the first blank is at 8, so the three characters from 9 give 404.
  if (blank == std::string_view::npos || !parseSize(statusLine.substr(blank + 1, 3), 10, status)) {
    return 0;
  }
  out.Status = static_cast<int>(status);
  // `at` is the line break before the next field. In "HTTP/1.1 200 OK\r\nA: b" it starts at 15,
  // the field is read from 17, and with no further break `at` becomes npos and ends the loop.
  while (at != std::string_view::npos) {
    const size_t next = head.find("\r\n", at + 2);
    std::string_view line =
        head.substr(at + 2, next == std::string_view::npos ? head.npos : next - at - 2);
    at = next;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.Headers.Add(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  size_t pos = end + 4;
  // These answers end with their header block, even if a Content-Length is present.
  if (noBody || out.Status == 204 || out.Status == 304 || out.Status / 100 == 1) {
    return pos;
  }
  // Tested before Content-Length, so chunked framing wins when both are present.
  if (out.Headers.Get("Transfer-Encoding").find("chunked") != std::string::npos) {
    // For "5\r\nhello\r\n0\r\n\r\n" with pos at 0: the size line ends at 1, the data runs from 3
    // to 8, pos moves to 10, the zero chunk moves it to 13, and the closing empty line gives 15.
    for (;;) {
      const size_t lineEnd = bytes.find("\r\n", pos);
      if (lineEnd == std::string_view::npos) return 0;
      std::string_view sizeText = bytes.substr(pos, lineEnd - pos);
      // Drops a chunk extension: "5;x=1" leaves "5".
      sizeText = sizeText.substr(0, sizeText.find(';'));
      size_t size = 0;
      if (!parseSize(trim(sizeText), 16, size)) return 0;
      pos = lineEnd + 2;
      if (size == 0) {
        const size_t trailerEnd = bytes.find("\r\n", pos);
        return trailerEnd == std::string_view::npos ? 0 : trailerEnd + 2;
      }
      if (bytes.size() < pos + size + 2) return 0;
      out.Body.append(bytes.substr(pos, size));
      pos += size + 2;
    }
  }
  const std::string lengthText = out.Headers.Get("Content-Length");
  size_t length = 0;
  if (!lengthText.empty() && parseSize(lengthText, 10, length)) {
    if (bytes.size() < pos + length) return 0;
    out.Body.assign(bytes.substr(pos, length));
    return pos + length;
  }
  // With no usable length, only the end of the connection marks the end of the body, so everything
  // left belongs to this answer.
  if (!last) return 0;
  out.Body.assign(bytes.substr(pos));
  return bytes.size();
}

}  // namespace

Result<Exchanged> Exchange(int port, std::string_view bytes, std::chrono::milliseconds timeout,
                           bool tls, const std::vector<std::string>& alpn,
                           const std::string& host) {
  // One time budget covers the handshake, sending and reading. Running out while reading is not an
  // error here: the result carries the bytes so far with Closed false.
  const auto deadline = Clock::now() + timeout;
  Conn conn;
  if (Status s = conn.Open(host, port, tls, alpn, deadline); !s.ok()) return s;
  Exchanged out;
  out.Protocol = conn.protocol;
  if (Status s = conn.Send(bytes, deadline); !s.ok()) {
    // The server may answer and close before taking everything: read what it said.
    out.Closed = conn.ReadAll(out.Bytes, deadline);
    return out;
  }
  out.Closed = conn.ReadAll(out.Bytes, deadline);
  return out;
}

std::vector<ClientResponse> ParseResponses(std::string_view bytes) {
  std::vector<ClientResponse> out;
  while (!bytes.empty()) {
    ClientResponse res;
    // `noBody` is false, so an answer to HEAD that carries a Content-Length would be taken as
    // missing its body.
    const size_t used = parseOne(bytes, true, false, res);
    if (used == 0) break;
    out.push_back(std::move(res));
    bytes.remove_prefix(used);
  }
  return out;
}

Result<ClientResponse> Fetch(const FetchOptions& o) {
  std::string request = o.Method + " " + o.Target + " HTTP/1.1\r\n";
  if (!o.Headers.Has("Host")) {
    request += "Host: " + o.Host + ":" + std::to_string(o.Port) + "\r\n";
  }
  // ReadAll needs the server to close; a caller who sets another Connection value may wait until
  // the timeout.
  if (!o.Headers.Has("Connection")) {
    request += "Connection: close\r\n";
  }
  for (const auto& [name, value] : o.Headers) {
    request += name + ": " + value + "\r\n";
  }
  if (!o.Body.empty()) {
    request += "Content-Length: " + std::to_string(o.Body.size()) + "\r\n";
  }
  request += "\r\n" + o.Body;
  Result<Exchanged> got = Exchange(o.Port, request, o.Timeout, o.TLS, {}, o.Host);
  if (!got.ok()) return got.status();
  // Unlike Exchange, a connection still open at the deadline is an error here, even if a whole
  // answer arrived.
  if (!got->Closed) return Status::Error("timed out; got: " + got->Bytes);
  ClientResponse res;
  if (parseOne(got->Bytes, true, o.Method == "HEAD", res) != 0) {
    return res;
  }
  return Status::Error("no answer; got: " + got->Bytes);
}

}  // namespace dmzproxy::httprouter::testing
