#pragma once

// The proxy's own outer service, dmz_proxy.DmzProxyOuter: HealthCheck answers the health status
// of a fleet server, or "passing" for the proxy itself. Stateless: every call reads the fleet at
// that moment and holds no lock while it answers or logs.
//   ServiceType 0..10 but 2: the fleet's server of that kind under exactly ServiceID; Health is
//     its Status as it stands ("critical" is an answer, not an error); none: Internal "bad end".
//   ServiceType 2 (the proxy): "passing" when ServiceID equals the proxy's own identifier byte
//     for byte; otherwise Internal "bad end".
//   Any other number: FailedPrecondition "this service type is unprocessable".
// Each call writes one Debug line "call, time=<ms> ms" with "method", "req" (cut as logger::Cut
// does: the caller chooses it), "resp" and "err".

#include <string>

#include "internal/app/proto/outer/router.h"
#include "pkg/gateway/service.h"
#include "pkg/utils/status.h"
#include "tools/pkg/logger/logger.h"

namespace dmzproxy::outer {

// The served service, logging on `logger` itself. Error: the service table's.
Result<gateway::Service> NewHealthCheckService(logger::LoggerPtr logger, FleetLookup lookup,
                                               std::string serviceNodeID);

}  // namespace dmzproxy::outer
