#include "pkg/gateway/peerSockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace dmzproxy::gateway {
namespace {

sockaddr_in6 v6(const char* text, uint16_t port, uint32_t scope = 0) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_scope_id = scope;
  inet_pton(AF_INET6, text, &a.sin6_addr);
  return a;
}

// The names are those that gRPC gives a call's peer.
TEST(PeerSocketsTest, NamesAsGRPCDoes) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(5000);
  inet_pton(AF_INET, "10.0.0.1", &v4.sin_addr);
  const sockaddr_in6 loopback = v6("::1", 443), mapped = v6("::ffff:127.0.0.1", 80),
                     scoped = v6("fe80::1", 9, 2), full = v6("2001:db8::a:b", 65535);
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  struct Case {
    const char* name;
    const sockaddr* address;
    socklen_t length;
    std::string want;
  };
  const Case cases[] = {
      {"IPv4", reinterpret_cast<const sockaddr*>(&v4), sizeof(v4), "ipv4:10.0.0.1:5000"},
      {"IPv6", reinterpret_cast<const sockaddr*>(&loopback), sizeof(loopback), "ipv6:[::1]:443"},
      {"IPv4 in IPv6", reinterpret_cast<const sockaddr*>(&mapped), sizeof(mapped),
       "ipv4:127.0.0.1:80"},
      {"IPv6 with a scope", reinterpret_cast<const sockaddr*>(&scoped), sizeof(scoped),
       "ipv6:[fe80::1%252]:9"},
      {"IPv6 in full", reinterpret_cast<const sockaddr*>(&full), sizeof(full),
       "ipv6:[2001:db8::a:b]:65535"},
      {"short IPv4", reinterpret_cast<const sockaddr*>(&v4), sizeof(v4) - 1, ""},
      {"a local socket", reinterpret_cast<const sockaddr*>(&local), sizeof(local), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PeerName(c.address, c.length), c.want);
  }
}

// One loopback connection: `server` is the accepted end, `caller` the other.
struct Connection {
  int listener = -1, caller = -1, server = -1;
  std::string callerName;

  Connection() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    caller = socket(AF_INET, SOCK_STREAM, 0);
    connect(caller, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    server = accept(listener, nullptr, nullptr);
    sockaddr_in own{};
    length = sizeof(own);
    getsockname(caller, reinterpret_cast<sockaddr*>(&own), &length);
    callerName = PeerName(reinterpret_cast<sockaddr*>(&own), length);
  }
  ~Connection() {
    ForgetPeerSocket(server);
    close(server);
    close(caller);
    close(listener);
  }
};

// The bytes a recorded peer has taken grow with what it reads; a peer is unknown until it is
// recorded, after it is forgotten, and while two recorded connections share its name.
TEST(PeerSocketsTest, BytesTakenByRecordedPeers) {
  Connection c;
  ASSERT_GE(c.server, 0);
  EXPECT_FALSE(PeerBytesTaken(c.callerName));
  NotePeerSocket(c.server);
  const std::optional<uint64_t> before = PeerBytesTaken(c.callerName);
  ASSERT_TRUE(before);

  const std::string sent(100000, 'x');
  ASSERT_EQ(write(c.server, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  std::string buffer(sent.size(), '\0');
  for (size_t got = 0; got < sent.size();) {
    const ssize_t n = read(c.caller, buffer.data(), buffer.size() - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (PeerBytesTaken(c.callerName).value_or(0) < *before + sent.size() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(PeerBytesTaken(c.callerName).value_or(0), *before + sent.size());

  // A second descriptor of the same connection stands for a second one under the same name.
  const int copy = dup(c.server);
  NotePeerSocket(copy);
  EXPECT_FALSE(PeerBytesTaken(c.callerName));
  ForgetPeerSocket(copy);
  EXPECT_FALSE(PeerBytesTaken(c.callerName));
  close(copy);
  ForgetPeerSocket(c.server);
  EXPECT_FALSE(PeerBytesTaken(c.callerName));

  // A number recorded again (its connection closed without the wrapper) counts once.
  NotePeerSocket(c.server);
  NotePeerSocket(c.server);
  EXPECT_TRUE(PeerBytesTaken(c.callerName));
  ForgetPeerSocket(c.server);
  EXPECT_FALSE(PeerBytesTaken(c.callerName));
  ForgetPeerSocket(c.server);  // not recorded: nothing happens
}

}  // namespace
}  // namespace dmzproxy::gateway
