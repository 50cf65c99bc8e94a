#include "pkg/gateway/peerSockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "pkg/gateway/testHarness.h"

namespace dmzproxy::gateway {
namespace {

using detail::AddressOf;
using detail::ParsePeer;
using detail::PeerAddress;

// "4 10.0.0.1 5000", "6 fe80::1 9 %2" (the zone only when there is one), or "none".
std::string describe(const std::optional<PeerAddress>& a) {
  if (!a) {
    return "none";
  }
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(a->Family, a->Bytes.data(), text, sizeof(text));
  std::string out =
      (a->Family == AF_INET ? "4 " : "6 ") + std::string(text) + " " + std::to_string(a->Port);
  if (a->Scope != 0) {
    out += " %" + std::to_string(a->Scope);
  }
  return out;
}

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The texts gRPC gives a call's peer, older and hand-written spellings of them, and texts that
// name no address.
TEST(PeerSocketsTest, ParsesPeerTexts) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"ipv4:127.0.0.1:35968", "4 127.0.0.1 35968"},
      {"ipv4:255.255.255.255:65535", "4 255.255.255.255 65535"},
      {"ipv6:%5B::1%5D:38434", "6 ::1 38434"},
      {"ipv6:%5b::1%5d:38434", "6 ::1 38434"},
      {"ipv6:[::1]:38434", "6 ::1 38434"},
      {"ipv6:%5B2001:DB8::A:B%5D:1", "6 2001:db8::a:b 1"},
      {"ipv6:%5Bfe80::fc:ff:fe00:1%254%5D:44384", "6 fe80::fc:ff:fe00:1 44384 %4"},
      {"ipv6:%5Bfe80::1%25254%5D:9", "6 fe80::1 9 %254"},
      {"ipv6:%5Bfe80::1%4%5D:9", "6 fe80::1 9 %4"},
      {"ipv6:[fe80::1%4]:9", "6 fe80::1 9 %4"},
      {"ipv6:[fe80::1%254]:9", "6 fe80::1 9 %4"},
      {"ipv6:[fe80::1%25]:9", "6 fe80::1 9 %25"},
      {"ipv6:%5B::ffff:127.0.0.1%5D:80", "4 127.0.0.1 80"},
      {"ipv6:[::FFFF:7f00:1]:80", "4 127.0.0.1 80"},
      // Malformed.
      {"", "none"},
      {"ipv4:", "none"},
      {"ipv4:127.0.0.1", "none"},
      {"ipv4:127.0.0.1:", "none"},
      {"ipv4:127.0.0.1:65536", "none"},
      {"ipv4:127.0.0.1:+80", "none"},
      {"ipv4:127.0.0.1:80 ", "none"},
      {"ipv4:127.0.0.1:" + std::string(100, '0') + "80", "none"},
      {"ipv4:127.0.0.256:80", "none"},
      {"ipv4:127.1:80", "none"},
      {"ipv4: 127.0.0.1:80", "none"},
      {"ipv4:[127.0.0.1]:80", "none"},
      {"ipv4:%5B127.0.0.1%5D:80", "none"},
      {std::string("ipv4:127.0.0.1\0:80", 18), "none"},
      {"ipv4:" + std::string(1 << 20, '1') + ":80", "none"},
      {"IPV4:127.0.0.1:80", "none"},
      {"unix:/tmp/socket", "none"},
      {"ipv6:::1:443", "none"},
      {"ipv6:[::1]", "none"},
      {"ipv6:%5B::1%5D", "none"},
      {"ipv6:%5B::1%5D:", "none"},
      {"ipv6:%5B::1%5D:99999", "none"},
      {"ipv6:%5B::1]:443", "none"},
      {"ipv6:[::1%5D:443", "none"},
      {"ipv6:%5B::1%5C:443", "none"},
      {"ipv6:%5B%5D:443", "none"},
      {"ipv6:[::g]:443", "none"},
      {"ipv6:[1:2:3:4:5:6:7:8:9]:443", "none"},
      {"ipv6:[127.0.0.1]:443", "none"},
      {std::string("ipv6:[::1\0]:443", 15), "none"},
      {"ipv6:[" + std::string(1 << 20, ':') + "]:443", "none"},
      {"ipv6:[fe80::1%]:9", "none"},
      {"ipv6:[fe80::1%eth0]:9", "none"},
      {"ipv6:[fe80::1%0]:9", "none"},
      {"ipv6:[fe80::1%4294967296]:9", "none"},
      {"ipv6:[fe80::1%4%5]:9", "none"},
      {"ipv6:[::ffff:127.0.0.1%4]:80", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(describe(ParsePeer(c.text)), c.want);
  }
}

sockaddr_in6 v6(const char* text, uint16_t port, uint32_t scope = 0) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_scope_id = scope;
  inet_pton(AF_INET6, text, &a.sin6_addr);
  return a;
}

// The names are those that gRPC gives a call's peer, and read back as the address named.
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
      {"IPv6", reinterpret_cast<const sockaddr*>(&loopback), sizeof(loopback),
       "ipv6:%5B::1%5D:443"},
      {"IPv4 in IPv6", reinterpret_cast<const sockaddr*>(&mapped), sizeof(mapped),
       "ipv4:127.0.0.1:80"},
      {"IPv6 with a scope", reinterpret_cast<const sockaddr*>(&scoped), sizeof(scoped),
       "ipv6:%5Bfe80::1%252%5D:9"},
      {"IPv6 in full", reinterpret_cast<const sockaddr*>(&full), sizeof(full),
       "ipv6:%5B2001:db8::a:b%5D:65535"},
      {"short IPv4", reinterpret_cast<const sockaddr*>(&v4), sizeof(v4) - 1, ""},
      {"short IPv6", reinterpret_cast<const sockaddr*>(&loopback), sizeof(loopback) - 1, ""},
      {"a local socket", reinterpret_cast<const sockaddr*>(&local), sizeof(local), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PeerName(c.address, c.length), c.want);
    EXPECT_EQ(describe(ParsePeer(c.want)), describe(AddressOf(c.address, c.length)));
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

// Writes all of `bytes` to `from` and reads them all from `to`.
void carry(int from, int to, size_t bytes) {
  const std::string sent(bytes, 'x');
  ASSERT_EQ(write(from, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  std::string buffer(sent.size(), '\0');
  for (size_t got = 0; got < sent.size();) {
    const ssize_t n = read(to, buffer.data(), buffer.size() - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
}

// A recorded peer's traffic grows with what it reads and what it sends; a peer is unknown until
// it is recorded, after it is forgotten, and while two recorded connections share its address,
// until one of them goes.
TEST(PeerSocketsTest, TrafficOfRecordedPeers) {
  Connection c;
  ASSERT_GE(c.server, 0);
  EXPECT_FALSE(PeerTrafficOf(c.callerName));
  NotePeerSocket(c.server);
  const std::optional<PeerTraffic> before = PeerTrafficOf(c.callerName);
  ASSERT_TRUE(before);

  constexpr size_t kSent = 100000, kReceived = 30000;
  carry(c.server, c.caller, kSent);
  carry(c.caller, c.server, kReceived);
  EXPECT_TRUE(eventually([&] {
    const PeerTraffic now = PeerTrafficOf(c.callerName).value_or(PeerTraffic{});
    return now.Acked >= before->Acked + kSent && now.Received >= before->Received + kReceived;
  }));
  // Only what the caller sent counts as received: the acknowledgements do not.
  EXPECT_LT(PeerTrafficOf(c.callerName).value_or(PeerTraffic{}).Received, before->Received + kSent);

  // A second descriptor of the same connection stands for a second one under the same address.
  const int copy = dup(c.server);
  NotePeerSocket(copy);
  EXPECT_FALSE(PeerTrafficOf(c.callerName));
  ForgetPeerSocket(copy);
  EXPECT_TRUE(PeerTrafficOf(c.callerName));  // the one left is known again
  close(copy);
  ForgetPeerSocket(c.server);
  EXPECT_FALSE(PeerTrafficOf(c.callerName));

  // A number recorded again (its connection closed without the wrapper) counts once.
  NotePeerSocket(c.server);
  NotePeerSocket(c.server);
  EXPECT_TRUE(PeerTrafficOf(c.callerName));
  ForgetPeerSocket(c.server);
  EXPECT_FALSE(PeerTrafficOf(c.callerName));
  ForgetPeerSocket(c.server);  // not recorded: nothing happens
}

// Answers every call with the peer text that gRPC gives it, a newline, and as many bytes again
// as the request carried.
class PeerTextService final : public grpc::CallbackGenericService {
  // grpc::CallbackGenericService
  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override {
    return new Reactor(context->peer());
  }

  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    explicit Reactor(std::string peer) : peer(std::move(peer)) { StartRead(&request); }

    // grpc::ServerGenericBidiReactor
    void OnReadDone(bool ok) override {
      try {
        std::string text = peer + "\n";
        text.append(ok ? request.Length() : 0, 'x');
        grpc::Slice slice(text);
        reply = grpc::ByteBuffer(&slice, 1);
        StartWriteAndFinish(&reply, grpc::WriteOptions(), grpc::Status::OK);
      } catch (...) {
        Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no memory"));
      }
    }
    void OnDone() override { delete this; }

   private:
    const std::string peer;
    grpc::ByteBuffer request, reply;
  };
};

// The address held in one end of `fd`'s connection; none when it has none.
std::optional<PeerAddress> endOf(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  auto* at = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? getpeername(fd, at, &length) : getsockname(fd, at, &length)) != 0) {
    return std::nullopt;
  }
  return AddressOf(at, length);
}

// This process's one connection to `port`, at its calling end; -1 when there is none or more.
int callerSocketTo(int port) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) {
    return -1;
  }
  int found = -1, count = 0;
  while (dirent* entry = readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    const std::optional<PeerAddress> far = endOf(fd, true);
    if (far && far->Port == port) {
      found = fd;
      ++count;
    }
  }
  closedir(fds);
  return count == 1 ? found : -1;
}

bool hasIPv6Loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in6 address = v6("::1", 0);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return bound;
}

struct Family {
  const char* name;
  const char* host;        // the caller dials it
  const char* peerPrefix;  // how gRPC names the caller
};

void PrintTo(const Family& family, std::ostream* out) { *out << family.name; }

class PeerSocketsGRPCTest : public ::testing::TestWithParam<Family> {};

// A gRPC server listening on every interface names a caller by a text that finds the caller's
// connection, once recorded, and the traffic found grows with the caller's next call.
TEST_P(PeerSocketsGRPCTest, ThePeerTextOfACallFindsItsConnection) {
  const Family& family = GetParam();
  if (std::string(family.host) == "[::1]" && !hasIPv6Loopback()) {
    GTEST_SKIP() << "no ::1 on this machine";
  }
  PeerTextService service;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("[::]:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(port, 0);
  auto channel = grpc::CreateChannel(std::string(family.host) + ":" + std::to_string(port),
                                     grpc::InsecureChannelCredentials());

  const testing::RawResult first = testing::CallRaw(channel, "/peer.Text/Get", "");
  ASSERT_TRUE(first.Status.ok()) << first.Status.error_message();
  const std::string peer = first.Bytes.substr(0, first.Bytes.find('\n'));
  EXPECT_TRUE(peer.starts_with(family.peerPrefix)) << peer;
  EXPECT_FALSE(PeerTrafficOf(peer));

  const int caller = callerSocketTo(port);
  ASSERT_GE(caller, 0);
  const int accepted = testing::NoteServerSocketOf(caller);
  ASSERT_GE(accepted, 0);
  struct Forget {
    int fd;
    ~Forget() { ForgetPeerSocket(fd); }
  } forget{accepted};
  const std::optional<PeerTraffic> before = PeerTrafficOf(peer);
  ASSERT_TRUE(before) << peer;

  constexpr size_t kBytes = 100000;
  const testing::RawResult second =
      testing::CallRaw(channel, "/peer.Text/Get", std::string(kBytes, 'y'));
  ASSERT_TRUE(second.Status.ok()) << second.Status.error_message();
  ASSERT_GE(second.Bytes.size(), kBytes);
  EXPECT_TRUE(eventually([&] {
    const PeerTraffic now = PeerTrafficOf(peer).value_or(PeerTraffic{});
    return now.Acked >= before->Acked + kBytes && now.Received >= before->Received + kBytes;
  })) << peer;
  ForgetPeerSocket(accepted);
  EXPECT_FALSE(PeerTrafficOf(peer));
  server->Shutdown();
}

INSTANTIATE_TEST_SUITE_P(
    PeerSockets, PeerSocketsGRPCTest,
    ::testing::Values(Family{"IPv4", "127.0.0.1", "ipv4:127.0.0.1:"},
                      Family{"IPv6", "[::1]", "ipv6:%5B::1%5D:"},
                      Family{"IPv4InIPv6", "[::ffff:127.0.0.1]", "ipv4:127.0.0.1:"}),
    [](const ::testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dmzproxy::gateway
