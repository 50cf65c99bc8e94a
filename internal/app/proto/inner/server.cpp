#include "internal/app/proto/inner/server.h"

#include <utility>

#include "internal/app/helpers/tls.h"

// Exact texts: operators match on them.

namespace dmzproxy::inner {

Result<std::unique_ptr<gateway::Server>> NewGRPCInnerServer(const logger::LoggerPtr& logger,
                                                            [[maybe_unused]] int64_t port,
                                                            const configs::Config& config) {
  gateway::ServerOptions options;
  options.StreamChain = {gateway::RequestMetrics()};
  options.UnaryChain = {gateway::RequestMetrics()};
  const configs::GRPCInnerConfig& section = config.GRPCInner;
  if (section.TLSEnabled) {
    auto credentials = helpers::LoadServerTLSCredentials(section.CaCertFile, section.ServerCertFile,
                                                         section.ServerKeyFile);
    if (!credentials.ok()) {
      logger->Fatal("Failed to setup gRPC INNER TLS: {}", credentials.status().message());
    }
    options.Credentials = std::move(*credentials);
    options.StreamChain.push_back(gateway::AuthHook());
    options.UnaryChain.push_back(gateway::AuthHook());
    logger->Info("GRPCInnerServer use TLS");
  } else {
    logger->Info("GRPCInnerServer DO NOT use TLS");
  }
  options.UnaryChain.push_back(gateway::MetadataPropagation());
  options.Logger = logger->Named("grpc-inner-server");
  return std::make_unique<gateway::Server>(std::move(options));
}

}  // namespace dmzproxy::inner
