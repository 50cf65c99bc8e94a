#include "pkg/gateway/channelPool.h"

#include <sched.h>

#include <chrono>
#include <thread>

#include <grpcpp/create_channel.h>

#include "pkg/gateway/limits.h"

namespace dmzproxy::gateway {

namespace {

// A back-off reset hops through the channel's own work queue; a few per second start a
// connection attempt as soon as one can succeed, without one hop per call.
constexpr std::chrono::milliseconds kHurryInterval(100);

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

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

grpc::ChannelArguments UpstreamChannelArguments() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_MAX_METADATA_SIZE, kMaxMetadataBytes);
  // What the reply budget counts an answer in reading at.
  args.SetMaxReceiveMessageSize(kMaxUpstreamAnswerBytes);
  // An answer that its caller has no room for waits in the upstream's flow-control window: with
  // no read pending, a stream's window stays at its initial size. BDP probing would grow that
  // window for every stream with the measured bandwidth.
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kUpstreamStreamWindowBytes);
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  // Small reads, so that an answer that waits keeps small read buffers alive (see the constant).
  args.SetInt(GRPC_ARG_TCP_MAX_READ_CHUNK_SIZE, kUpstreamReadChunkBytes);
  return args;
}

ChannelPool::ChannelPool(std::string target, std::shared_ptr<grpc::ChannelCredentials> credentials,
                         size_t size)
    : target(std::move(target)) {
  if (size == 0) {
    size = DefaultThreadCount();
  }
  channels.reserve(size);
  stubs.reserve(size);
  lastHurried = std::make_unique<std::atomic<int64_t>[]>(size);
  resets = std::unique_ptr<ResetPacer[]>(new ResetPacer[size]);
  for (size_t i = 0; i < size; ++i) {
    grpc::ChannelArguments args = UpstreamChannelArguments();
    // Without it, channels with equal arguments share one connection.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // A forwarded call's deadline goes upstream, but its serving call ends it there, once its
    // headers are surely out: gRPC's own deadline check could reset a stream not yet written.
    args.SetInt(GRPC_ARG_ENABLE_DEADLINE_CHECKS, 0);
    channels.push_back(grpc::CreateCustomChannel(this->target, credentials, args));
    stubs.push_back(std::make_unique<grpc::GenericStub>(channels.back()));
    lastHurried[i].store(steadyNanos() - 2 * std::chrono::nanoseconds(kHurryInterval).count());
  }
}

size_t ChannelPool::Pick(size_t index) const {
  const size_t n = channels.size();
  const size_t own = index % n;
  if (n == 1 || channels[own]->GetState(false) == GRPC_CHANNEL_READY) {
    return own;
  }
  for (size_t k = 1; k < n; ++k) {
    const size_t sibling = (own + k) % n;
    if (channels[sibling]->GetState(false) == GRPC_CHANNEL_READY) {
      hurry(own);
      return sibling;
    }
  }
  // None is up: the call fails or waits as gRPC's own channel decides.
  return own;
}

void ChannelPool::hurry(size_t index) const {
  // The backend is up, since a sibling reached it: an idle channel starts connecting, one in
  // back-off tries again now.
  if (channels[index]->GetState(true) != GRPC_CHANNEL_TRANSIENT_FAILURE) {
    return;
  }
  const int64_t now = steadyNanos();
  int64_t last = lastHurried[index].load(std::memory_order_relaxed);
  if (now - last < std::chrono::nanoseconds(kHurryInterval).count() ||
      !lastHurried[index].compare_exchange_strong(last, now)) {
    return;
  }
  grpc::experimental::ChannelResetConnectionBackoff(channels[index].get());
}

const std::shared_ptr<grpc::Channel>& ChannelPool::Channel(size_t index) const {
  return channels[Pick(index)];
}

grpc::GenericStub& ChannelPool::Stub(size_t index) const { return *stubs[Pick(index)]; }

}  // namespace dmzproxy::gateway
