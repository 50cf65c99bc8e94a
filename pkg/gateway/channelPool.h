#pragma once

// ChannelPool: the upstream channels to one backend, one per serving thread, each with a
// connection of its own (no subchannel sharing), so that the serving threads never contend on
// one connection. As soon as one connection of the pool is up, every call uses an up one: a
// call whose own channel is not ready takes a ready sibling, and its own channel is made to
// connect at once instead of waiting out its reconnect back-off. Each channel paces the stream
// resets sent on it (ResetPacer). Thread-safe; the channels are
// fixed at construction, reconnect by themselves and close when the pool and the calls made on
// it are gone. Gateways cache one pool per backend.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "pkg/gateway/resetPacer.h"

namespace dmzproxy::gateway {

// The arguments of every channel the proxy dials: header lists up to kMaxMetadataBytes, answers
// up to kMaxUpstreamAnswerBytes, and stream windows that do not grow while no read is pending.
grpc::ChannelArguments UpstreamChannelArguments();

class ChannelPool final {
 public:
  // Dials `target` ("host:port", taken as it stands) `size` times with `credentials`; 0 means
  // one channel per core. Never blocks and never fails: an unreachable or unusable target fails
  // the calls made on it with the gRPC client's own status.
  ChannelPool(std::string target, std::shared_ptr<grpc::ChannelCredentials> credentials,
              size_t size = 0);
  ChannelPool(const ChannelPool&) = delete;
  ChannelPool& operator=(const ChannelPool&) = delete;

  const std::string& Target() const { return target; }
  size_t Size() const { return stubs.size(); }
  // The channel for serving thread `index` (taken modulo Size()), or a ready sibling when that
  // one is not ready; for typed stubs.
  const std::shared_ptr<grpc::Channel>& Channel(size_t index) const;
  // The generic stub over Channel(index).
  grpc::GenericStub& Stub(size_t index) const;
  // Which channel Channel(index) is now, as an index into the pool, and that channel.
  size_t Pick(size_t index) const;
  const std::shared_ptr<grpc::Channel>& ChannelAt(size_t picked) const { return channels[picked]; }
  // The pacer of the resets sent on channel `picked`.
  ResetPacer& ResetsOf(size_t picked) const { return resets[picked]; }

 private:
  void hurry(size_t index) const;

  std::string target;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
  // By channel: when its back-off was last reset, in steady-clock nanoseconds; calls of many
  // threads may find the same channel down at once.
  std::unique_ptr<std::atomic<int64_t>[]> lastHurried;
  std::unique_ptr<ResetPacer[]> resets;
};

// The number of serving threads and of channels per pool when none is given: the cores this
// process may use, at least 1.
size_t DefaultThreadCount();

}  // namespace dmzproxy::gateway
