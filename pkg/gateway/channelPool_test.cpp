#include "pkg/gateway/channelPool.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "gatewaytest.pb.h"
#include "pkg/gateway/testHarness.h"
#include "pkg/gateway/testPeer.h"

namespace dmzproxy::gateway {
namespace {

// A loopback port that was free a moment ago.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool waitForState(const std::shared_ptr<grpc::Channel>& channel, grpc_connectivity_state want) {
  auto until = std::chrono::system_clock::now() + std::chrono::seconds(10);
  for (auto state = channel->GetState(true); state != want; state = channel->GetState(true)) {
    if (!channel->WaitForStateChange(state, until)) {
      return false;
    }
  }
  return true;
}

// A backend that comes back: once one channel of the pool has reached it, a call of a thread
// whose own channel is still backing off goes through the ready one instead of failing with
// the stale connection error.
TEST(ChannelPoolTest, AThreadWhoseChannelIsDownUsesAReadySibling) {
  const int port = freePort();
  ChannelPool pool("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), 2);
  gatewaytest::EchoRequest request;
  request.set_text("hi");

  // Thread 0's channel finds the backend down and backs off (a second at least).
  std::shared_ptr<grpc::Channel> first = pool.Channel(0);
  ASSERT_TRUE(waitForState(first, GRPC_CHANNEL_TRANSIENT_FAILURE));
  auto down =
      testing::CallRaw(pool.Channel(0), "/gatewaytest.Echo/Say", request.SerializeAsString());
  EXPECT_EQ(down.Status.error_code(), grpc::StatusCode::UNAVAILABLE);

  // The backend is back, and thread 1's channel reaches it.
  testing::TestPeer backend(port);
  ASSERT_EQ(backend.Port(), port);
  std::shared_ptr<grpc::Channel> second = pool.Channel(1);
  ASSERT_NE(second, first);
  ASSERT_TRUE(waitForState(second, GRPC_CHANNEL_READY));

  // Unless its own back-off (a second at least) has run out meanwhile and it is up too.
  std::shared_ptr<grpc::Channel> picked = pool.Channel(0);
  EXPECT_TRUE(picked == second || first->GetState(false) == GRPC_CHANNEL_READY);
  auto up = testing::CallRaw(pool.Channel(0), "/gatewaytest.Echo/Say", request.SerializeAsString());
  EXPECT_TRUE(up.Status.ok()) << up.Status.error_message();
  // Its own channel was told to connect at once and comes back to it.
  ASSERT_TRUE(waitForState(first, GRPC_CHANNEL_READY));
  EXPECT_EQ(pool.Channel(0), first);
}

}  // namespace
}  // namespace dmzproxy::gateway
