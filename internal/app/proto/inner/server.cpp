#include "internal/app/proto/inner/server.h"

#include <utility>

#include "internal/app/helpers/tls.h"
#include "internal/app/proto/inner/innerServices.h"

// Exact texts: operators match on them.

namespace dmzproxy::inner {

Result<std::unique_ptr<gateway::Server>> NewGRPCInnerServer(const logger::LoggerPtr& logger,
                                                            [[maybe_unused]] int64_t port,
                                                            const configs::Config& config) {
  const configs::GRPCInnerConfig& section = config.GRPCInner;
  gateway::ServerOptions options;
  options.StreamChain = InnerStreamChain(section.TLSEnabled);
  options.UnaryChain = InnerUnaryChain(section.TLSEnabled);
  if (section.TLSEnabled) {
    auto credentials = helpers::LoadServerTLSCredentials(section.CaCertFile, section.ServerCertFile,
                                                         section.ServerKeyFile);
    if (!credentials.ok()) {
      logger->Fatal("Failed to setup gRPC INNER TLS: {}", credentials.status().message());
    }
    options.Credentials = std::move(*credentials);
    logger->Info("GRPCInnerServer use TLS");
  } else {
    logger->Info("GRPCInnerServer DO NOT use TLS");
  }
  options.Logger = logger->Named("grpc-inner-server");
  auto server = std::make_unique<gateway::Server>(std::move(options));
  // One channel per serving thread, so that a call's upstream call stays on its thread.
  auto clients = NewCloudClients(config, server->Threads());
  if (!clients.ok()) {
    return clients.status();
  }
  // The services are checked against the compiled schemas; a mismatch is a broken build.
  if (Status s = RegisterInnerServices(*server, logger, config.OrganizationID, *clients); !s.ok()) {
    logger->Fatal("cannot register the inner services: {}", s.message());
  }
  return server;
}

}  // namespace dmzproxy::inner
