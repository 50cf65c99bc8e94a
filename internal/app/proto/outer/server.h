#pragma once

// The outer gRPC server: the listener the cloud calls. NewGRPCOuterServer sets up its transport
// (mutual TLS or plaintext), its interceptor chains (request metrics, request time, and with TLS
// the authentication hook), the shared connection policy and the seven outer services; the
// start-up serves it. A path of a service that is not registered is answered Unimplemented
// "unknown service S".

#include <memory>

#include "configs/config.h"
#include "pkg/gateway/server.h"
#include "tools/pkg/logger/logger.h"

namespace dmzproxy::services {
class ProxyFleet;
}

namespace dmzproxy::outer {

// The server, not yet serving. With grpcOuter.tlsEnabled it loads the server credentials from
// caCertFile, serverCertFile and serverKeyFile and logs Info "GRPCOuterServer use TLS"; a failure
// to load them logs Fatal "Failed to setup gRPC OUTER TLS: <error>" and ends the process.
// Without TLS it logs Info "GRPCOuterServer DO NOT use TLS". Never returns an error.
// Requires: `config` and `fleet` outlive the server.
std::unique_ptr<gateway::Server> NewGRPCOuterServer(const logger::LoggerPtr& logger,
                                                    const configs::Config& config,
                                                    std::shared_ptr<services::ProxyFleet> fleet);

}  // namespace dmzproxy::outer
