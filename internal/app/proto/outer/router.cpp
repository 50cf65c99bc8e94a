#include "internal/app/proto/outer/router.h"

#include "tools/pkg/logger/cut.h"

namespace dmzproxy::outer {

Route Router::RouteTo(const std::string& id) const {
  services::ServiceID key(id);
  std::shared_ptr<const services::Service> server = lookup(type, key);
  if (server == nullptr) {
    logger->Warn("{}{}", texts.NotFoundLog, logger::Cut(id));
    cache->Remove(key);
    return {nullptr, grpc::Status(grpc::StatusCode::UNAVAILABLE, std::string(texts.NotFound))};
  }
  // The target is built only when the cache has no connection yet.
  bool dialled = false;
  Result<Connection> conn = cache->GetOrDial(key, [&] {
    dialled = true;
    return dial(DialTarget(server->Host, server->GRPCPort));
  });
  if (!conn.ok()) {
    // Logged after the cache's lock is released.
    const std::string reason = conn.status().message();
    logger->Warn("{}{}", texts.DialFailedLog, reason);
    return {nullptr, grpc::Status(grpc::StatusCode::INTERNAL, reason)};
  }
  if (dialled) {
    dropStale();
  }
  return {*conn, grpc::Status::OK};
}

void Router::dropStale() const {
  // Each fleet lookup takes and releases the fleet's lock before the cache's is taken again.
  for (const services::ServiceID& id : cache->IDs()) {
    if (lookup(type, id) == nullptr) {
      cache->Remove(id);
    }
  }
}

}  // namespace dmzproxy::outer
