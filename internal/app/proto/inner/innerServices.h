#pragma once

// The inner gateway's configuration of the serving layer: its interceptor chains, its six cloud
// connections and its seven services. The services hold the connections for as long as the
// server that serves them lives; the process builds them once.

#include <string>
#include <vector>

#include "internal/app/proto/inner/cloudClient.h"
#include "pkg/gateway/interceptor.h"
#include "pkg/gateway/server.h"
#include "pkg/utils/status.h"
#include "tools/pkg/logger/logger.h"

namespace dmzproxy::inner {

// Outermost first: request metrics, with TLS the authentication hook, then metadata propagation.
gateway::Chain InnerUnaryChain(bool tls);
// Outermost first: request metrics, then with TLS the authentication hook.
gateway::Chain InnerStreamChain(bool tls);

// The six cloud clients in this order: media controller, client API, technical authentication,
// video-platform API, task service, audit service. Errors: the first constructor's, unchanged;
// none after it is made.
Result<std::vector<CloudClient>> NewCloudClients(const configs::Config& config, size_t channels);

// Registers, in this order: dmz_proxy.DmzProxyInner (nothing forwarded, nothing logged), then
// the six cloud services of `clients` (in NewCloudClients' order), each with its child logger of
// `logger` made just before its registration. `organizationID` goes into GetUserForSIP.
// Errors: the first of the services' checks against the schemas; nothing after it is registered.
Status RegisterInnerServices(gateway::Server& server, const logger::LoggerPtr& logger,
                             const std::string& organizationID,
                             const std::vector<CloudClient>& clients);

}  // namespace dmzproxy::inner
