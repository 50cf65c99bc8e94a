#pragma once

// The outer gateway's configuration of the serving layer: its interceptor chains and its seven
// services. The services hold the fleet (shared, not owned) and six connection caches of their
// own, one per forwarded media-server service, which live as long as the server that serves
// them; the process builds them once.

#include <memory>
#include <string>

#include "internal/app/proto/outer/connectionCache.h"
#include "internal/app/proto/outer/router.h"
#include "pkg/gateway/interceptor.h"
#include "pkg/gateway/server.h"
#include "pkg/utils/status.h"
#include "tools/pkg/logger/logger.h"

namespace dmzproxy::configs {
struct Config;
}
namespace dmzproxy::services {
class ProxyFleet;
}

namespace dmzproxy::outer {

// Outermost first: request metrics, request time, then with TLS the authentication hook.
gateway::Chain OuterUnaryChain(bool tls);
// Outermost first: request metrics, then with TLS the authentication hook.
gateway::Chain OuterStreamChain(bool tls);

// The lookups of `fleet`: its Get operation of each kind; nullptr for DmzProxy and for numbers
// outside the enumeration. Requires: fleet != nullptr.
FleetLookup LookupIn(std::shared_ptr<const services::ProxyFleet> fleet);

// Registers, in this order: sfu.Sfu, proto.AudioHub, recorder.Recorder and
// dmz_proxy.DmzProxyOuter, each logging on its own child "grpc-outer-server";
// sipserver.Sipserver ("grpc-outer-server-sipserver"); transcoder_server.TranscoderServer
// ("grpc-outer-server-transcoder"); siptranslator.Siptranslator
// ("grpc-outer-server-siptranslator"). Media servers are dialled in plaintext, one channel per
// serving thread of `server`. Errors: the first of the serving layer's or of the services'
// checks against the schemas; nothing is registered after it.
Status RegisterOuterServices(gateway::Server& server, logger::LoggerPtr logger,
                             const configs::Config& config,
                             std::shared_ptr<services::ProxyFleet> fleet);

// The same with the fleet's lookups, the proxy's own identifier and the dial given.
Status RegisterOuterServices(gateway::Server& server, const logger::LoggerPtr& logger,
                             const std::string& serviceNodeID, FleetLookup lookup, DialFunc dial);

}  // namespace dmzproxy::outer
