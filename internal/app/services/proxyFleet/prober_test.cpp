/*
 * Runs the network prober against real loopback sockets and checks its results and exact error
 * texts. Well-formed answers come from an HTTP server in its own thread, protocol breaches from a
 * peer that writes raw bytes, silence from a socket that is never accepted on, and refusals from a
 * port just released. A helper's port stays at -1 when it could not listen, so tests look at it
 * before they probe. Helpers stop their threads in their destructors, which is why what a handler
 * or script refers to must outlive the peer.
 */
#include "internal/app/services/proxyFleet/prober.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/httprouter/server.h"

namespace dmzproxy::services {
namespace {

using httprouter::Headers;
using httprouter::Request;
using httprouter::Response;

// An HTTP server on loopback, port chosen by the system, serving `handler` for every path and
// recording the last request's headers.
class PeerServer {
 public:
  using Handler = std::function<void(const Request&, Response&)>;
  // Port 0 lets the system choose. A host with a colon gets brackets first, so "::1" listens on
  // "[::1]:0". If listening fails, no thread starts and `port` keeps its -1.
  explicit PeerServer(Handler handler, const std::string& host = "127.0.0.1")
      : handler(std::move(handler)) {
    auto listening = httprouter::Server::Listen(
        [this](Request req, httprouter::Reply reply) {
          {
            // Requests are recorded on the server's side and read by the test's thread, hence the
            // lock. It is released before the handler runs, and the record is complete before the
            // reply goes out, so a test that has its answer reads that request's values.
            std::lock_guard<std::mutex> hold(lock);
            lastPath = req.Path;
            lastHeaders = req.Headers;
          }
          Response res;
          // The plain name would mean the constructor's parameter, which has already been moved
          // from; `this->` reaches the member.
          this->handler(req, res);
          reply(std::move(res));
        },
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":0");
    if (!listening.ok()) return;
    server = std::move(*listening);
    port = server->Port();
    thread = std::thread([this] { (void)server->Serve(false); });
  }
  // Stop comes before join, since the thread ends only when Serve returns. Both happen while the
  // lock and the recorded fields still exist, because the handler uses them.
  ~PeerServer() {
    if (server) {
      server->Stop();
      thread.join();
    }
  }
  std::string Header(const std::string& key) {
    std::lock_guard<std::mutex> hold(lock);
    return lastHeaders.Get(key);
  }
  // Tells a header sent once from one sent twice, which a lookup of its value does not show.
  size_t HeaderCount(const std::string& key) {
    std::lock_guard<std::mutex> hold(lock);
    return lastHeaders.Count(key);
  }
  std::string Path() {
    std::lock_guard<std::mutex> hold(lock);
    return lastPath;
  }

  int port = -1;

 private:
  Handler handler;
  std::unique_ptr<httprouter::Server> server;
  std::thread thread;
  std::mutex lock;
  std::string lastPath;
  Headers lastHeaders;
};

// A peer that speaks raw bytes: for each connection it reads the request's header block and then
// runs `script` with the socket, until the script returns or the peer is destroyed.
class RawPeer {
 public:
  using Script = std::function<void(int fd, const std::atomic<bool>& stopping)>;
  // The socket listens before the thread starts, so a probe may connect as soon as the constructor
  // returns. The thread accepts one connection, runs the script on it and ends; a test needs a new
  // peer for another probe.
  explicit RawPeer(Script script) : script(std::move(script)) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0) return;
    // The address was bound with port 0; this reads back the port the system picked.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    thread = std::thread([this] {
      const int conn = accept(fd, nullptr, nullptr);
      if (conn < 0) return;
      std::string request;
      char buf[4096];
      // The header block may arrive in several pieces, so they are gathered until the blank line.
      // Reading it whole also matters for the close: closing a socket with unread input can reset
      // the connection and lose the answer.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      this->script(conn, stopping);
      close(conn);
    });
  }
  // `stopping` is set first so that a script looping on it returns, and the shutdown wakes a
  // thread still waiting in accept. The thread is not joinable when the socket could not listen.
  ~RawPeer() {
    stopping = true;
    shutdown(fd, SHUT_RDWR);
    close(fd);
    if (thread.joinable()) thread.join();
  }
  int port = -1;

 private:
  Script script;
  int fd = -1;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

// Writes all of `bytes`; false once the other side has gone.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. Without MSG_NOSIGNAL, writing to a
    // connection the probe has closed would raise SIGPIPE and end the test process, and the
    // endless scripts count on getting false instead.
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A TCP port on loopback that nothing listens on.
int closedPort() {
  // Binding to port 0 obtains a free port number; closing the socket without listening leaves that
  // number with nothing behind it, so a dial is refused.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A socket listening on loopback (IPv4 or IPv6) that accepts into its backlog and never answers.
class SilentListener {
 public:
  // The system completes TCP handshakes for a listening socket by itself, so a dial succeeds here
  // while an HTTP request waits in vain. Where the family is unavailable, `port` stays -1.
  explicit SilentListener(int family = AF_INET) {
    fd = socket(family, SOCK_STREAM, 0);
    // Large enough for either family's address; `len` carries the size of the one in use. Zeroed,
    // so the port asked for is 0.
    sockaddr_storage storage{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0 || listen(fd, 16) != 0) return;
    getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len);
    port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                              : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
  ~SilentListener() { close(fd); }
  int fd = -1;
  int port = -1;
};

// compare clamps the count to the text's length, so a text shorter than the prefix gives false
// rather than an error.
bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Pins that the body decides and the status code does not: JSON under 404 or 500 succeeds, while
// an empty 204 fails to decode. Keys match in any case, and a body of null gives an empty version.
TEST(ProberTest, ServiceInfoAnswers) {
  // One byte over, 65537 blanks. They are no JSON either, so the expected error also shows that
  // the size is judged before decoding.
  const std::string big(kServiceInfoBodyLimit + 1, ' ');
  std::string exactly = R"({"rawVersion":"7"})";
  // Trailing blanks are legal after a JSON value, so the 18-byte record padded to 65536 bytes must
  // still decode: the limit is inclusive.
  exactly.resize(kServiceInfoBodyLimit, ' ');
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string wantVersion;  // when ok
    std::string wantError;    // prefix, when failing
  };
  const Case cases[] = {
      {"good", 200,
       R"({"stand":"prod","version":{"Major":5,"Minor":1,"Patch":0},"rawVersion":"5.1.0"})",
       "5.1.0", ""},
      {"status code ignored", 404, R"({"RAWVERSION":"2.0"})", "2.0", ""},
      {"null body", 500, "null", "", ""},
      {"body at the cap", 200, exactly, "7", ""},
      {"html page", 502, "<html><body>Bad Gateway</body></html>", "", "unmarshal body json err: "},
      {"empty body", 204, "", "", "unmarshal body json err: "},
      {"over the cap", 200, big, "", "body read err: body larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerServer peer([&](const Request&, Response& res) {
      res.Status = c.status;
      res.SetContent(c.body, "application/json");
    });
    ASSERT_GT(peer.port, 0);
    Result<version::ServiceInfo> got = NewNetProber()->GetServiceInfo("127.0.0.1", peer.port);
    // An empty wantError marks success. wantVersion could not serve for this, as it is empty for
    // the null body too.
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(got->RawVersion, c.wantVersion);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(startsWith(got.status().message(), c.wantError)) << got.status().message();
    }
  }
}

TEST(ProberTest, ServiceInfoRequestIsOneClosedGetWithoutRedirects) {
  // Incremented by the server's side and read by the test's thread.
  std::atomic<int> calls{0};
  PeerServer peer([&](const Request& req, Response& res) {
    ++calls;
    if (req.Path == "/service-info") {
      res.Status = 302;
      res.Headers.Set("Location", "/elsewhere");
      res.SetContent(R"({"rawVersion":"from-the-redirect-answer"})", "application/json");
      return;
    }
    res.SetContent(R"({"rawVersion":"followed"})", "application/json");
  });
  ASSERT_GT(peer.port, 0);
  Result<version::ServiceInfo> got = NewNetProber()->GetServiceInfo("127.0.0.1", peer.port);
  ASSERT_TRUE(got.ok()) << got.status().message();
  // Both answers decode, so the version tells which one was used, and the call count shows that
  // the second was never asked for.
  EXPECT_EQ(got->RawVersion, "from-the-redirect-answer");
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(peer.Path(), "/service-info");
  EXPECT_EQ(peer.Header("Connection"), "close");
  EXPECT_EQ(peer.HeaderCount("Connection"), 1u);
  EXPECT_EQ(peer.Header("Host"), "127.0.0.1:" + std::to_string(peer.port));
}

// The host is passed bare, and the brackets must be added on the way: for port 8080 the Host
// header would be "[::1]:8080".
TEST(ProberTest, ServiceInfoOverIPv6Literal) {
  PeerServer peer(
      [](const Request&, Response& res) {
        res.SetContent(R"({"rawVersion":"6"})", "application/json");
      },
      "::1");
  if (peer.port <= 0) GTEST_SKIP() << "no IPv6 loopback here";
  Result<version::ServiceInfo> got = NewNetProber()->GetServiceInfo("::1", peer.port);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->RawVersion, "6");
  EXPECT_EQ(peer.Header("Host"), "[::1]:" + std::to_string(peer.port));
}

TEST(ProberTest, ServiceInfoRefusesHostsThatChangeTheRequest) {
  // Each of these would alter the request if pasted into its URL: "a/b" starts the path early,
  // "user@a" turns into user information, and a line break could start a new header. The literal
  // after "a\nb" is split because a hex escape takes every hex digit that follows, so "\x01b"
  // would be the one character 0x1b.
  const char* hosts[] = {"a b",
                         "a/b",
                         "evil.example/x?",
                         "a?b",
                         "a#b",
                         "user@a",
                         "a\tb",
                         "a\rb",
                         "a\nb",
                         "a\x01"
                         "b",
                         "a\x7f"};
  for (const char* host : hosts) {
    SCOPED_TRACE(host);
    Result<version::ServiceInfo> got = NewNetProber()->GetServiceInfo(host, 80);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(startsWith(got.status().message(), "prepare request err: parse \"http://"))
        << got.status().message();
    EXPECT_NE(got.status().message().find("invalid character"), std::string::npos);
  }
  // A negative port fails while the request is prepared; 70000, in the next test, gets past that
  // step and fails at the dial.
  Result<version::ServiceInfo> negative = NewNetProber()->GetServiceInfo("127.0.0.1", -1);
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(
      negative.status().message(),
      R"(prepare request err: parse "http://127.0.0.1:-1/service-info": invalid port ":-1" after host)");
}

TEST(ProberTest, ServiceInfoTransportFailures) {
  const int port = closedPort();
  Result<version::ServiceInfo> refused = NewNetProber()->GetServiceInfo("127.0.0.1", port);
  ASSERT_FALSE(refused.ok());
  // Only the prefix is compared, which leaves the transport's own wording open.
  EXPECT_TRUE(startsWith(
      refused.status().message(),
      "do request err: Get \"http://127.0.0.1:" + std::to_string(port) + "/service-info\": "))
      << refused.status().message();

  Result<version::ServiceInfo> badPort = NewNetProber()->GetServiceInfo("127.0.0.1", 70000);
  ASSERT_FALSE(badPort.ok());
  EXPECT_EQ(
      badPort.status().message(),
      R"(do request err: Get "http://127.0.0.1:70000/service-info": dial tcp: address 70000: invalid port)");
}

// The connection is made, so the whole limit of three seconds passes in waiting for the header
// block, and the error belongs to the request step.
TEST(ProberTest, ServiceInfoTimeLimitCoversASilentPeer) {
  SilentListener silent;
  ASSERT_GT(silent.port, 0);
  Result<version::ServiceInfo> got = NewNetProber()->GetServiceInfo("127.0.0.1", silent.port);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(),
            "do request err: Get \"http://127.0.0.1:" + std::to_string(silent.port) +
                "/service-info\": context deadline exceeded");
}

TEST(ProberTest, ServiceInfoTimeLimitCoversAStalledBody) {
  RawPeer peer([](int fd, const std::atomic<bool>& stopping) {
    // The headers are complete, but only 1 of the 100 promised bytes follows, so the limit runs
    // out in the body step.
    writeAll(fd,
             "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{");
    while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  ASSERT_GT(peer.port, 0);
  Result<version::ServiceInfo> got = NewNetProber()->GetServiceInfo("127.0.0.1", peer.port);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "body read err: context deadline exceeded");
}

// Answers the probe can get from a peer that breaks the protocol, each with its error.
TEST(ProberTest, ServiceInfoMalformedAnswers) {
  struct Case {
    const char* name;
    std::function<void(int, const std::atomic<bool>&)> script;
    std::string wantError;  // prefix
  };
  const Case cases[] = {
      {"endless header fields",
       [](int fd, const std::atomic<bool>& stopping) {
         writeAll(fd, "HTTP/1.1 200 OK\r\n");
         // A field is 7 + 1000 + 2 = 1009 bytes, so the 65th takes the block past 65536.
         const std::string field = "X-Pad: " + std::string(1000, 'a') + "\r\n";
         while (!stopping && writeAll(fd, field)) {
         }
       },
       "do request err: Get \"http://127.0.0.1:PORT/service-info\": response header block larger "
       "than 65536 bytes"},
      {"chunked body past the cap",
       [](int fd, const std::atomic<bool>& stopping) {
         writeAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
         // Chunk sizes are in hex: "1000" announces 4096 bytes. Sixteen chunks make exactly 65536
         // and the seventeenth goes over, with no Content-Length to give the size away beforehand.
         const std::string chunk = "1000\r\n" + std::string(0x1000, ' ') + "\r\n";
         while (!stopping && writeAll(fd, chunk)) {
         }
       },
       "body read err: body larger than 65536 bytes"},
      {"body cut short",
       [](int fd, const std::atomic<bool>&) {
         // 13 of the 50 announced bytes are sent before the script returns and the socket closes.
         writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"rawVersion\"");
       },
       "body read err: "},
      {"not HTTP",
       [](int fd, const std::atomic<bool>&) { writeAll(fd, "SSH-2.0-OpenSSH\r\n\r\n"); },
       "do request err: Get \"http://127.0.0.1:PORT/service-info\": malformed HTTP response: "},
      {"closed without an answer", [](int, const std::atomic<bool>&) {},
       "do request err: Get \"http://127.0.0.1:PORT/service-info\": "},
      {"body until close",
       [](int fd, const std::atomic<bool>&) {
         // With neither a length nor chunking, the close that follows the script is what ends the
         // body, so this answer is valid.
         writeAll(fd, "HTTP/1.1 200 OK\r\n\r\n{\"rawVersion\":\"9\"}");
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(c.script);
    ASSERT_GT(peer.port, 0);
    Result<version::ServiceInfo> got = NewNetProber()->GetServiceInfo("127.0.0.1", peer.port);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(got->RawVersion, "9");
      continue;
    }
    std::string want = c.wantError;
    // The port is known only once the peer listens, so the table holds the word PORT and the
    // number replaces its four letters here.
    if (const size_t at = want.find("PORT"); at != std::string::npos) {
      want.replace(at, 4, std::to_string(peer.port));
    }
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(startsWith(got.status().message(), want)) << got.status().message();
  }
}

// A dial needs only the handshake, so a listener that never accepts is enough.
TEST(ProberTest, TCPConnects) {
  SilentListener v4;
  ASSERT_GT(v4.port, 0);
  EXPECT_TRUE(NewNetProber()->DialTCP("127.0.0.1", v4.port).ok());
  // A name goes through the resolver; where localhost resolves to ::1 first and nothing listens
  // there, the IPv4 address that follows is tried.
  Status byName = NewNetProber()->DialTCP("localhost", v4.port);
  EXPECT_TRUE(byName.ok()) << byName.message();
  SilentListener v6(AF_INET6);
  // Skipped where IPv6 is missing; otherwise the bare and the bracketed form must both work.
  if (v6.port > 0) {
    EXPECT_TRUE(NewNetProber()->DialTCP("::1", v6.port).ok());
    EXPECT_TRUE(NewNetProber()->DialTCP("[::1]", v6.port).ok());
  }
}

TEST(ProberTest, TCPFailures) {
  const int port = closedPort();
  Status refused = NewNetProber()->DialTCP("127.0.0.1", port);
  EXPECT_EQ(refused.message(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  // The port is out of range, so the message names no target address, unlike the refused dial
  // above.
  EXPECT_EQ(NewNetProber()->DialTCP("127.0.0.1", 70000).message(),
            "dial tcp: address 70000: invalid port");
  // The top-level name "invalid" is reserved and never registered, so the lookup has to fail.
  Status unknown = NewNetProber()->DialTCP("no-such-host.invalid", 80);
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(startsWith(unknown.message(), "dial tcp: lookup no-such-host.invalid: "))
      << unknown.message();
}

}  // namespace
}  // namespace dmzproxy::services
