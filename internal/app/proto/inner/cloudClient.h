#pragma once

// The inner gateway's connections to the cloud gateway: one record per cloud service, each with
// a connection of its own to cloudGateway host:port, plaintext or client TLS. A connection is
// dialled at once without waiting, reconnects by itself and is never closed; an unreachable
// gateway fails the calls made on it, not the construction. Records are immutable and shared by
// every call.

#include <cstddef>
#include <memory>
#include <string>

#include <grpcpp/security/credentials.h>

#include "configs/config.h"
#include "pkg/gateway/channelPool.h"
#include "pkg/utils/status.h"

namespace dmzproxy::inner {

struct CloudClient {
  std::string Service;  // the cloud service it calls: "mediacontroller.mediacontroller"
  std::shared_ptr<const gateway::ChannelPool> Connection;
};

// The transport credentials of every connection to the cloud gateway: plaintext, or with
// tlsEnabled the client TLS helper's from caCertClientsGWFile, clientCertFile, clientKeyFile and
// skipTlsVerify. Errors: the helper's, unchanged.
Result<std::shared_ptr<grpc::ChannelCredentials>> CloudGatewayCredentials(
    const configs::CloudGatewayConfig& gateway);
// host, a colon and the port in decimal, as they stand (an empty host gives ":<port>").
std::string CloudGatewayTarget(const configs::CloudGatewayConfig& gateway);

// One constructor per cloud service. Each loads the credentials anew and dials with `channels`
// channels (one per serving thread; 0: one per core). Errors: CloudGatewayCredentials', and
// nothing is dialled then.
Result<CloudClient> NewMkCloudClient(const configs::Config& config, size_t channels);
Result<CloudClient> NewCapiCloudClient(const configs::Config& config, size_t channels);
Result<CloudClient> NewTechAuthServiceCloudClient(const configs::Config& config, size_t channels);
Result<CloudClient> NewOrvoVideoApiCloudClient(const configs::Config& config, size_t channels);
Result<CloudClient> NewOrvoVideoTaskServiceCloudClient(const configs::Config& config,
                                                       size_t channels);
Result<CloudClient> NewAuditServiceCloudClient(const configs::Config& config, size_t channels);

}  // namespace dmzproxy::inner
