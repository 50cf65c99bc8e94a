// The receiver client and the proxy's own registration at the receiver.

#include <chrono>
#include <string>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "dmz_receiver/dmz_receiver.grpc.pb.h"
#include "internal/app/app.h"
#include "internal/app/proto/inner/cloudClient.h"
#include "internal/app/services/proxyFleet/clock.h"
#include "pkg/gateway/channelPool.h"
#include "pkg/gateway/textForm.h"
#include "tools/pkg/logger/guard.h"

// Exact texts: operators and tests match on them.

namespace dmzproxy::app {

// Has to succeed before SelfRegisterAtServiceDiscovery is called, because that method calls
// through the stub set here. When the credentials cannot be built, the stub is left as it was.
Status App::InitServiceDiscoveryClient() {
  auto credentials = inner::CloudGatewayCredentials(Config.CloudGateway);
  if (!credentials.ok()) {
    return credentials.status();
  }
  // Creating the channel never waits for a connection; the first call makes it.
  ServiceDiscoveryClient = dmz_receiver::ProxyReceiver::NewStub(
      grpc::CreateCustomChannel(inner::CloudGatewayTarget(Config.CloudGateway), *credentials,
                                gateway::UpstreamChannelArguments()));
  return OkStatus();
}

// Makes one blocking RegisterService call that announces this proxy itself. It builds the request
// afresh from Config each time, so ReRegisterLoop can repeat it without keeping state.
Status App::SelfRegisterAtServiceDiscovery() {
  dmz_receiver::RegisterServiceRequest request;
  request.set_orgid(Config.OrganizationID);
  request.set_serviceid(Config.ServiceNodeID);
  request.set_servicetype(dmz_receiver::DmzProxy);
  request.set_proxyhost(Config.GRPCOuter.PublicHost);
  // Proxy and destination carry the same port and differ only in host: the public host here, the
  // host the outer gRPC server listens on below.
  request.set_proxyport(static_cast<int32_t>(Config.GRPCOuter.Port));
  request.set_destinationhost(Config.GRPCOuter.Host);
  request.set_destinationport(static_cast<int32_t>(Config.GRPCOuter.Port));
  dmz_receiver::ServiceMeta* meta = request.add_meta();
  meta->set_name("logical_datacenter");
  meta->set_value(Config.LogicalDatacenter);

  grpc::ClientContext context;
  // A gRPC call has no deadline by default; without this one an unresponsive receiver could block
  // the caller indefinitely.
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::seconds(kSelfRegisterTimeoutSeconds));
  google::protobuf::Empty response;
  const grpc::Status status = ServiceDiscoveryClient->RegisterService(&context, request, &response);
  if (!status.ok()) {
    return Status::Error(gateway::ErrorText(status));
  }
  return OkStatus();
}

// Never returns, so it needs a thread of its own. It sleeps before each attempt, so the first one
// comes a full period after the start. A failed attempt is only logged, and the next period tries
// again.
void App::ReRegisterLoop(services::Clock& clock) {
  std::chrono::milliseconds period(Config.InnerHealthChecker.ReRegister.Frequency);
  // A period of zero or less would make the loop spin without a pause.
  if (period.count() <= 0) {
    Logger->Warn("reRegister frequency {} ms is not positive: re-registering every {} ms instead",
                 period.count(), kFallbackReRegisterPeriod.count());
    period = kFallbackReRegisterPeriod;
  }
  for (;;) {
    clock.SleepFor(period);
    logger::Guarded(*Logger, "reRegister", [this] {
      if (Status s = SelfRegisterAtServiceDiscovery(); !s.ok()) {
        Logger->Debug("reRegister self proxy got an err: {}", s.message());
      } else {
        Logger->Debug("reRegister self proxy OK");
      }
    });
  }
}

}  // namespace dmzproxy::app
