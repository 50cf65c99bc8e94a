/*
 * Makes the records that tie a cloud service's name to a channel pool towards the cloud gateway.
 * The public constructors differ only in the name they pass to newCloudClient, which loads
 * credentials, builds the pool and then starts the connections. The name plays no part in
 * dialling: RegisterInnerServices later compares it with the FullName of the service's
 * description, so the two spellings must agree or registration fails.
 */
#include "internal/app/proto/inner/cloudClient.h"

#include <utility>

#include <fmt/format.h>

#include "internal/app/helpers/tls.h"

namespace dmzproxy::inner {

namespace {

Result<CloudClient> newCloudClient(const configs::Config& config, std::string service,
                                   size_t channels) {
  auto credentials = CloudGatewayCredentials(config.CloudGateway);
  if (!credentials.ok()) {
    return credentials.status();
  }
  auto connection = std::make_shared<const gateway::ChannelPool>(
      CloudGatewayTarget(config.CloudGateway), std::move(*credentials), channels);
  // Starts connecting now, without waiting, so that the first call finds a connection.
  for (size_t i = 0; i < connection->Size(); ++i) {
    // A gRPC channel stays idle until it is used or asked to connect. The returned state is
    // ignored because a failed attempt is no error here. The loop counts by Size(), not by
    // channels, since channels may be 0, which stands for one per core.
    connection->Channel(i)->GetState(/*try_to_connect=*/true);
  }
  return CloudClient{.Service = std::move(service), .Connection = std::move(connection)};
}

}  // namespace

Result<std::shared_ptr<grpc::ChannelCredentials>> CloudGatewayCredentials(
    const configs::CloudGatewayConfig& gateway) {
  // Without TLS the certificate settings are not read, so their paths may be empty or wrong.
  if (!gateway.TLSEnabled) {
    return grpc::InsecureChannelCredentials();
  }
  return helpers::LoadClientTLSCredentials(gateway.CaCertClientsGWFile, gateway.ClientCertFile,
                                           gateway.ClientKeyFile, gateway.SkipTLSVerify);
}

std::string CloudGatewayTarget(const configs::CloudGatewayConfig& gateway) {
  return fmt::format("{}:{}", gateway.Host, gateway.Port);
}

Result<CloudClient> NewMkCloudClient(const configs::Config& config, size_t channels) {
  return newCloudClient(config, "mediacontroller.mediacontroller", channels);
}

Result<CloudClient> NewCapiCloudClient(const configs::Config& config, size_t channels) {
  return newCloudClient(config, "proto.ApiClients", channels);
}

Result<CloudClient> NewTechAuthServiceCloudClient(const configs::Config& config, size_t channels) {
  return newCloudClient(config, "st_users_service.TechAuthentication", channels);
}

Result<CloudClient> NewOrvoVideoApiCloudClient(const configs::Config& config, size_t channels) {
  return newCloudClient(config, "api_video.Api", channels);
}

Result<CloudClient> NewOrvoVideoTaskServiceCloudClient(const configs::Config& config,
                                                       size_t channels) {
  return newCloudClient(config, "orvo_video_task_service.Task", channels);
}

Result<CloudClient> NewAuditServiceCloudClient(const configs::Config& config, size_t channels) {
  return newCloudClient(config, "st_audit_service.AuditService", channels);
}

}  // namespace dmzproxy::inner
