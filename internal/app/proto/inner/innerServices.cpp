/*
 * Puts together the inner gateway's interceptor chains, cloud connections and services.
 * NewCloudClients returns its clients by position, and RegisterInnerServices pairs them by the
 * same position with its own array of descriptions, so the two arrays must keep one order. An
 * error stops either function at once.
 */
#include "internal/app/proto/inner/innerServices.h"

#include "internal/app/proto/inner/cloudService.h"

namespace dmzproxy::inner {

namespace {

constexpr char kInnerService[] = "dmz_proxy.DmzProxyInner";
constexpr size_t kCloudServices = 6;

}  // namespace

gateway::Chain InnerUnaryChain(bool tls) {
  gateway::Chain chain = {gateway::RequestMetrics()};
  if (tls) {
    chain.push_back(gateway::AuthHook());
  }
  chain.push_back(gateway::MetadataPropagation());
  return chain;
}

gateway::Chain InnerStreamChain(bool tls) {
  gateway::Chain chain = {gateway::RequestMetrics()};
  if (tls) {
    chain.push_back(gateway::AuthHook());
  }
  return chain;
}

Result<std::vector<CloudClient>> NewCloudClients(const configs::Config& config, size_t channels) {
  using Constructor = Result<CloudClient> (*)(const configs::Config&, size_t);
  static constexpr Constructor kConstructors[kCloudServices] = {
      NewMkCloudClient,
      NewCapiCloudClient,
      NewTechAuthServiceCloudClient,
      NewOrvoVideoApiCloudClient,
      NewOrvoVideoTaskServiceCloudClient,
      NewAuditServiceCloudClient,
  };
  std::vector<CloudClient> clients;
  for (Constructor make : kConstructors) {
    auto client = make(config, channels);
    if (!client.ok()) {
      return client.status();
    }
    clients.push_back(std::move(*client));
  }
  return clients;
}

Status RegisterInnerServices(gateway::Server& server, const logger::LoggerPtr& logger,
                             const std::string& organizationID,
                             const std::vector<CloudClient>& clients) {
  auto own = gateway::NewServiceTable(kInnerService);
  if (!own.ok()) {
    return own.status();
  }
  // No handler is attached to this service before it is registered, so its methods forward
  // nothing.
  if (Status s = server.Register(gateway::Service(std::move(*own))); !s.ok()) {
    return s;
  }
  const CloudService descriptions[kCloudServices] = {
      MkMethods(),           CapiMethods(organizationID),   TechAuthenticationMethods(),
      OrvoVideoApiMethods(), OrvoVideoTaskServiceMethods(), AuditServiceMethods(),
  };
  // By now the gateway's own service is registered, and a later failure in the loop leaves the
  // earlier cloud services registered too. After an error the server is therefore only partly
  // filled.
  if (clients.size() != kCloudServices) {
    return Status::Error("inner services need " + std::to_string(kCloudServices) +
                         " cloud clients, got " + std::to_string(clients.size()));
  }
  for (size_t i = 0; i < kCloudServices; ++i) {
    const CloudService& description = descriptions[i];
    // Catches arrays that have drifted apart. If the client API and audit constructors were
    // swapped, position 1 would fail with "cloud client of st_audit_service.AuditService given for
    // proto.ApiClients" instead of sending calls over the wrong record.
    if (clients[i].Service != description.FullName) {
      return Status::Error("cloud client of " + clients[i].Service + " given for " +
                           std::string(description.FullName));
    }
    auto service = NewCloudService(description, logger->Named(std::string(description.LoggerName)),
                                   clients[i].Connection);
    if (!service.ok()) {
      return service.status();
    }
    if (Status s = server.Register(std::move(*service)); !s.ok()) {
      return s;
    }
  }
  return OkStatus();
}

}  // namespace dmzproxy::inner
