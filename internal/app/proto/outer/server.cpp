/*
 * Builds the outer gRPC server from the config's GRPCOuter section and returns it before it
 * listens. The options are completed first, because the server takes them over by move, and the
 * services are then registered on the finished object. A failure on the way ends in Fatal, so the
 * caller gets no error to handle.
 */
#include "internal/app/proto/outer/server.h"

#include <utility>

#include "internal/app/helpers/tls.h"
#include "internal/app/proto/outer/outerServices.h"

// Exact texts: operators match on them.

namespace dmzproxy::outer {

std::unique_ptr<gateway::Server> NewGRPCOuterServer(const logger::LoggerPtr& logger,
                                                    const configs::Config& config,
                                                    std::shared_ptr<services::ProxyFleet> fleet) {
  const configs::GRPCOuterConfig& section = config.GRPCOuter;
  gateway::ServerOptions options;
  // The same flag picks the chains here and the credentials below, so the two must keep reading
  // one setting.
  options.StreamChain = OuterStreamChain(section.TLSEnabled);
  options.UnaryChain = OuterUnaryChain(section.TLSEnabled);
  if (section.TLSEnabled) {
    auto credentials = helpers::LoadServerTLSCredentials(section.CaCertFile, section.ServerCertFile,
                                                         section.ServerKeyFile);
    if (!credentials.ok()) {
      logger->Fatal("Failed to setup gRPC OUTER TLS: {}", credentials.status().message());
    }
    // Reached only with loaded credentials, since Fatal above ends the process.
    options.Credentials = std::move(*credentials);
    logger->Info("GRPCOuterServer use TLS");
  } else {
    logger->Info("GRPCOuterServer DO NOT use TLS");
  }
  options.Logger = logger->Named("grpc-outer-server");
  auto server = std::make_unique<gateway::Server>(std::move(options));
  // The services are checked against the compiled schemas; a mismatch is a broken build.
  if (Status s = RegisterOuterServices(*server, logger, config, std::move(fleet)); !s.ok()) {
    logger->Fatal("cannot register the outer services: {}", s.message());
  }
  return server;
}

}  // namespace dmzproxy::outer
