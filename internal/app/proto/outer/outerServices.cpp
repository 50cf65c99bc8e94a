/*
 * Assembles the outer gateway from interceptor chains, a lookup over the fleet and the services
 * built on both. The overload that takes a fleet derives a lookup and a dial from it and hands
 * them to the general overload, which builds and registers one service at a time. The services get
 * copies of the lookup, and each copy holds a share of the fleet.
 */
#include "internal/app/proto/outer/outerServices.h"

#include <vector>

#include "configs/config.h"
#include "internal/app/proto/outer/forwardedService.h"
#include "internal/app/proto/outer/healthCheck.h"
#include "internal/app/services/proxyFleet/proxyFleet.h"

namespace dmzproxy::outer {

namespace {
constexpr char kOuterLogger[] = "grpc-outer-server";
}  // namespace

gateway::Chain OuterUnaryChain(bool tls) {
  gateway::Chain chain = {gateway::RequestMetrics(), gateway::RequestTime()};
  if (tls) {
    chain.push_back(gateway::AuthHook());
  }
  return chain;
}

gateway::Chain OuterStreamChain(bool tls) {
  gateway::Chain chain = {gateway::RequestMetrics()};
  if (tls) {
    chain.push_back(gateway::AuthHook());
  }
  return chain;
}

FleetLookup LookupIn(std::shared_ptr<const services::ProxyFleet> fleet) {
  return [fleet = std::move(fleet)](
             services::ServiceType type,
             const services::ServiceID& id) -> std::shared_ptr<const services::Service> {
    using T = services::ServiceType;
    // A kind without a case falls to the default and so looks like a server that is not in the
    // fleet; a new kind needs its own line here.
    switch (type) {
      case T::Sfu:
        return fleet->GetSfu(id);
      case T::AudioHub:
        return fleet->GetAudioHub(id);
      case T::Recorder:
        return fleet->GetRecorder(id);
      case T::RecordDelivery:
        return fleet->GetRecordDelivery(id);
      case T::RecordConverter:
        return fleet->GetRecordConverter(id);
      case T::Turn:
        return fleet->GetTurn(id);
      case T::SipTranscoder:
        return fleet->GetTranscoderServer(id);
      case T::SipTranslator:
        return fleet->GetSIPTranslator(id);
      case T::SipServer:
        return fleet->GetSIPServer(id);
      case T::KmsService:
        return fleet->GetKmsService(id);
      default:
        return nullptr;
    }
  };
}

Status RegisterOuterServices(gateway::Server& server, logger::LoggerPtr logger,
                             const configs::Config& config,
                             std::shared_ptr<services::ProxyFleet> fleet) {
  // Of the configuration only the identifier is used, and the health service takes a copy.
  return RegisterOuterServices(server, logger, config.ServiceNodeID, LookupIn(std::move(fleet)),
                               PlaintextDial(server.Threads()));
}

Status RegisterOuterServices(gateway::Server& server, const logger::LoggerPtr& logger,
                             const std::string& serviceNodeID, FleetLookup lookup, DialFunc dial) {
  // A fresh cache for each description keeps kinds apart even if two servers share an identifier.
  // The lookup and the dial are copied, not moved, since later services need them too.
  auto forwarded = [&](const ForwardedService& description) -> Status {
    auto service =
        NewForwardedService(description, logger, lookup, std::make_shared<ConnectionCache>(), dial);
    if (!service.ok()) {
      return service.status();
    }
    return server.Register(std::move(*service));
  };
  for (const auto& description : {SfuMethods(), AudiohubMethods(), RecorderMethods()}) {
    if (auto s = forwarded(description); !s.ok()) {
      return s;
    }
  }
  // The child logger is made here because this service logs on the logger it is given, while
  // forwarded services derive their own.
  auto health = NewHealthCheckService(logger->Named(kOuterLogger), lookup, serviceNodeID);
  if (!health.ok()) {
    return health.status();
  }
  if (auto s = server.Register(std::move(*health)); !s.ok()) {
    return s;
  }
  for (const auto& description :
       {SipServerMethods(), TranscoderServerMethods(), SipTranslatorMethods()}) {
    if (auto s = forwarded(description); !s.ok()) {
      return s;
    }
  }
  return OkStatus();
}

}  // namespace dmzproxy::outer
