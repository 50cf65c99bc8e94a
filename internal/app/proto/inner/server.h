#pragma once

// The inner gRPC server: the listener the installation's own services call. NewGRPCInnerServer
// sets up its transport (mutual TLS or plaintext), its interceptor chains (request metrics, with
// TLS the authentication hook, and for unary calls metadata propagation), the shared connection
// policy, the six connections to the cloud gateway and the seven inner services; the start-up
// serves it. Inner answers carry no processing-time headers. A path of a service that is not
// registered is answered Unimplemented "unknown service S".

#include <cstdint>
#include <memory>

#include "configs/config.h"
#include "pkg/gateway/server.h"
#include "pkg/utils/status.h"
#include "tools/pkg/logger/logger.h"

namespace dmzproxy::inner {

// The server, not yet serving. `port` is the inner gRPC port; the start-up binds it, not this.
// With grpcInner.tlsEnabled it loads the server credentials from caCertFile, serverCertFile and
// serverKeyFile and logs Info "GRPCInnerServer use TLS"; a failure to load them logs Fatal
// "Failed to setup gRPC INNER TLS: <error>" and ends the process. Without TLS it logs Info
// "GRPCInnerServer DO NOT use TLS". It then dials the six cloud connections without waiting;
// the first that cannot be made (its client TLS credentials do not load) is returned unchanged,
// and none after it is made. Requires: `config` outlives the server.
Result<std::unique_ptr<gateway::Server>> NewGRPCInnerServer(const logger::LoggerPtr& logger,
                                                            int64_t port,
                                                            const configs::Config& config);

}  // namespace dmzproxy::inner
