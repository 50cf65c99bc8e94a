#pragma once

// ChannelPool: the upstream channels to one backend, one per serving thread, each with a
// connection of its own (no subchannel sharing), so that the serving threads never contend on
// one connection. Thread-safe and immutable; channels reconnect by themselves and are never
// closed while the pool lives. Gateways cache one pool per backend.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>

namespace dmzproxy::gateway {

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
  // The channel for serving thread `index` (taken modulo Size()); for typed stubs.
  const std::shared_ptr<grpc::Channel>& Channel(size_t index) const;
  // The generic stub over Channel(index).
  grpc::GenericStub& Stub(size_t index) const;

 private:
  std::string target;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
};

// The number of serving threads and of channels per pool when none is given: the cores this
// process may use, at least 1.
size_t DefaultThreadCount();

}  // namespace dmzproxy::gateway
