#include "internal/app/proto/outer/router.h"

namespace dmzproxy::outer {

Route Router::RouteTo(const std::string& id) const {
  services::ServiceID key(id);
  std::shared_ptr<const services::Service> server = lookup(type, key);
  if (server == nullptr) {
    logger->Warn("{}{}", texts.NotFoundLog, id);
    return {nullptr, grpc::Status(grpc::StatusCode::UNAVAILABLE, std::string(texts.NotFound))};
  }
  // The target is built only when the cache has no connection yet.
  Result<Connection> conn =
      cache->GetOrDial(key, [&] { return dial(DialTarget(server->Host, server->GRPCPort)); });
  if (!conn.ok()) {
    // Logged after the cache's lock is released.
    const std::string reason = conn.status().message();
    logger->Warn("{}{}", texts.DialFailedLog, reason);
    return {nullptr, grpc::Status(grpc::StatusCode::INTERNAL, reason)};
  }
  return {*conn, grpc::Status::OK};
}

}  // namespace dmzproxy::outer
