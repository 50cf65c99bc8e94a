#pragma once

// ConnectionCache: the open plaintext connections of one forwarded media-server service, one per
// service identifier. An entry is dialled on the first call that names its identifier and kept,
// unchanged, until it is removed (its router removes the entries of identifiers that the fleet no
// longer holds); a removed connection closes once the calls that use it have ended. Thread-safe:
// lookups share the lock; the creating path holds it exclusively from its second lookup to the
// insertion, so concurrent first calls for one identifier dial once and all use that connection.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/app/services/proxyFleet/serviceId.h"
#include "pkg/gateway/channelPool.h"
#include "pkg/utils/status.h"

namespace dmzproxy::outer {

using Connection = std::shared_ptr<const gateway::ChannelPool>;

// Opens the connection to `target` ("host:port") without waiting for the network; the error's
// text when the target cannot be used. Called with a cache's lock held, so it must not block.
using DialFunc = std::function<Result<Connection>(const std::string& target)>;

// The dial of the proxy: plaintext channels, `channels` of them (0: one per core). gRPC C++
// makes channels without failing, so it never fails; an unusable or unreachable target fails the
// calls made on it instead.
DialFunc PlaintextDial(size_t channels);

// The dial target of a media server: host ":" port in decimal, with an IPv6 literal host (one
// holding a colon) written in brackets.
std::string DialTarget(std::string_view host, int64_t port);

class ConnectionCache final {
 public:
  ConnectionCache() = default;
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;

  // The connection under `id`, or nullptr. Never fails.
  Connection Get(const services::ServiceID& id) const;

  // The connection under `id`; when there is none, the result of `dial` entered under `id`.
  // `dial` runs at most once per call, under the exclusive lock. On its error the cache is
  // unchanged and the error is returned.
  Result<Connection> GetOrDial(const services::ServiceID& id,
                               const std::function<Result<Connection>()>& dial);

  // Removes the entry under `id`, if any. Calls still using its connection go on.
  void Remove(const services::ServiceID& id);

  // The identifiers that have an entry, in no order.
  std::vector<services::ServiceID> IDs() const;

  // The number of entries.
  size_t Size() const;

 private:
  mutable std::shared_mutex lock;  // guards connections
  std::unordered_map<services::ServiceID, Connection> connections;
};

}  // namespace dmzproxy::outer
