/*
 * Opens and keeps shared connections to media servers, keyed by service identifier. A call first
 * looks under the shared lock, and only a miss takes the exclusive lock, looks again and dials.
 * Callers receive their own shared pointer, so an entry can be removed while its connection is
 * still in use.
 */
#include "internal/app/proto/outer/connectionCache.h"

#include <mutex>

#include <grpcpp/security/credentials.h>

namespace dmzproxy::outer {

DialFunc PlaintextDial(size_t channels) {
  return [channels](const std::string& target) -> Result<Connection> {
    return Connection(std::make_shared<const gateway::ChannelPool>(
        target, grpc::InsecureChannelCredentials(), channels));
  };
}

// Host "::1" with port 50051 gives "[::1]:50051", since the bare colons would hide where the port
// begins; "[::1]" already starts with a bracket and is not wrapped twice.
std::string DialTarget(std::string_view host, int64_t port) {
  bool bracket = host.find(':') != std::string_view::npos && !host.starts_with('[');
  std::string out;
  if (bracket) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out + ":" + std::to_string(port);
}

Connection ConnectionCache::Get(const services::ServiceID& id) const {
  std::shared_lock<std::shared_mutex> hold(lock);
  auto it = connections.find(id);
  return it == connections.end() ? nullptr : it->second;
}

Result<Connection> ConnectionCache::GetOrDial(const services::ServiceID& id,
                                              const std::function<Result<Connection>()>& dial) {
  // Get has released its shared lock by the time the exclusive one is requested; a
  // std::shared_mutex cannot be upgraded, so still holding it would deadlock.
  if (Connection found = Get(id)) {
    return found;
  }
  std::unique_lock<std::shared_mutex> hold(lock);
  // Another call may have dialled between the two lookups.
  if (auto it = connections.find(id); it != connections.end()) {
    return it->second;
  }
  // Runs under the exclusive lock, so calls for other identifiers wait too, and `dial` must not
  // call back into this cache.
  Result<Connection> dialled = dial();
  if (!dialled.ok()) {
    return dialled;
  }
  connections.emplace(id, *dialled);
  return dialled;
}

void ConnectionCache::Remove(const services::ServiceID& id) {
  Connection removed;
  {
    std::unique_lock<std::shared_mutex> hold(lock);
    auto it = connections.find(id);
    if (it == connections.end()) {
      return;
    }
    // Moved out first, because erasing a live pointer could close the connection under the lock.
    removed = std::move(it->second);
    connections.erase(it);
  }
  // The last reference, if it is one, closes the connection here, outside the lock.
}

std::vector<services::ServiceID> ConnectionCache::IDs() const {
  std::shared_lock<std::shared_mutex> hold(lock);
  std::vector<services::ServiceID> ids;
  ids.reserve(connections.size());
  for (const auto& [id, connection] : connections) {
    ids.push_back(id);
  }
  return ids;
}

size_t ConnectionCache::Size() const {
  std::shared_lock<std::shared_mutex> hold(lock);
  return connections.size();
}

}  // namespace dmzproxy::outer
