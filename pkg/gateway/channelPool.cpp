#include "pkg/gateway/channelPool.h"

#include <sched.h>

#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/support/channel_arguments.h>

namespace dmzproxy::gateway {

size_t DefaultThreadCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) {
      return static_cast<size_t>(n);
    }
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

ChannelPool::ChannelPool(std::string target, std::shared_ptr<grpc::ChannelCredentials> credentials,
                         size_t size)
    : target(std::move(target)) {
  if (size == 0) {
    size = DefaultThreadCount();
  }
  channels.reserve(size);
  stubs.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    grpc::ChannelArguments args;
    // Without it, channels with equal arguments share one connection.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    channels.push_back(grpc::CreateCustomChannel(this->target, credentials, args));
    stubs.push_back(std::make_unique<grpc::GenericStub>(channels.back()));
  }
}

const std::shared_ptr<grpc::Channel>& ChannelPool::Channel(size_t index) const {
  return channels[index % channels.size()];
}

grpc::GenericStub& ChannelPool::Stub(size_t index) const { return *stubs[index % stubs.size()]; }

}  // namespace dmzproxy::gateway
