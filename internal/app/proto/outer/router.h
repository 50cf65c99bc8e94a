#pragma once

// Router: turns a service identifier into the connection of one media-server service. It asks
// the fleet on every call, before its cache, so an identifier that the fleet no longer holds is
// refused; the server's health status plays no part. It keeps its cache to what the fleet holds:
// a refused identifier's entry is removed, and so is, whenever a new entry is dialled, every
// entry whose identifier the fleet has dropped (a server whose version changed is reached under
// a new identifier). Identifiers reach its log lines cut (logger::Cut).
// Thread-safe and immutable; the fleet's lock is released before the cache's is taken.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "internal/app/proto/outer/connectionCache.h"
#include "internal/app/services/proxyFleet/service.h"
#include "tools/pkg/logger/logger.h"

namespace dmzproxy::outer {

// The fleet's server of kind `type` under exactly `id`, or nullptr. Never blocks for long.
using FleetLookup = std::function<std::shared_ptr<const services::Service>(
    services::ServiceType type, const services::ServiceID& id)>;

// A service's texts. Each log text is followed by the identifier or by the dial error's text.
struct RouteTexts {
  std::string_view NotFoundLog;    // Warn: "sfu StartEvent sfu not found: "
  std::string_view NotFound;       // the Unavailable message: "sfu service not found"
  std::string_view DialFailedLog;  // Warn: "sfu StartEvent sfu client create failed with err: "
};

struct Route {
  Connection Conn;  // set when Status is ok
  grpc::Status Status;
};

class Router final {
 public:
  // Requires: every argument non-null; `cache` is this service's own.
  Router(services::ServiceType type, RouteTexts texts, FleetLookup lookup,
         std::shared_ptr<ConnectionCache> cache, DialFunc dial, logger::LoggerPtr logger)
      : type(type),
        texts(texts),
        lookup(std::move(lookup)),
        cache(std::move(cache)),
        dial(std::move(dial)),
        logger(std::move(logger)) {}

  // The connection for `id`. Errors: Unavailable with the not-found message when the fleet holds
  // no server of this kind under `id` (also for the empty identifier; a cached entry under `id`
  // is removed); Internal with the error's text when the dial fails (the cache is unchanged).
  // Both are logged at Warn.
  Route RouteTo(const std::string& id) const;

 private:
  // Removes the entries whose identifiers the fleet no longer holds.
  void dropStale() const;

  // Set at construction, then read-only.
  const services::ServiceType type;
  const RouteTexts texts;
  const FleetLookup lookup;
  const std::shared_ptr<ConnectionCache> cache;
  const DialFunc dial;
  const logger::LoggerPtr logger;
};

}  // namespace dmzproxy::outer
