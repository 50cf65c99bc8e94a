/*
 * Turns a kind and an identifier into a health text or an error status. The registered handler
 * copies the request into its typed form, lets answer() decide, logs the outcome and only then
 * builds the gateway's reply or failure. Calls share just the handler's captures, which own the
 * logger, the lookup and the proxy's identifier.
 */
#include "internal/app/proto/outer/healthCheck.h"

#include <chrono>
#include <memory>

#include "dmz_proxy/dmz_proxy.pb.h"
#include "pkg/gateway/textForm.h"
#include "tools/pkg/logger/cut.h"

namespace dmzproxy::outer {

// Exact texts: the cloud matches on them.
namespace {

constexpr char kBadEnd[] = "bad end";
constexpr char kUnprocessable[] = "this service type is unprocessable";

grpc::Status answer(const dmz_proxy::HealthCheckRequest& request, const FleetLookup& lookup,
                    const std::string& serviceNodeID, dmz_proxy::HealthCheckResponse* response) {
  // The number is checked as an int before it is cast for the lookup, because an open enum field
  // delivers unlisted numbers such as 11 or -1 unchanged.
  const int type = static_cast<int>(request.servicetype());
  if (type < ::dmz_receiver::ServiceType_MIN || type > ::dmz_receiver::ServiceType_MAX) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, kUnprocessable);
  }
  // Compared here because LookupIn has no entry for the proxy's own kind and would return null.
  if (type == services::ServiceType::DmzProxy) {
    if (request.serviceid() != serviceNodeID) {
      return grpc::Status(grpc::StatusCode::INTERNAL, kBadEnd);
    }
    response->set_health(std::string(services::kStatusPassing));
    return grpc::Status::OK;
  }
  auto server =
      lookup(static_cast<services::ServiceType>(type), services::ServiceID(request.serviceid()));
  if (server == nullptr) {
    return grpc::Status(grpc::StatusCode::INTERNAL, kBadEnd);
  }
  // The shared pointer keeps the server alive here even if the fleet drops it meanwhile. An empty
  // status is still an OK answer.
  response->set_health(server->Status.Load());
  return grpc::Status::OK;
}

}  // namespace

Result<gateway::Service> NewHealthCheckService(logger::LoggerPtr logger, FleetLookup lookup,
                                               std::string serviceNodeID) {
  auto table = gateway::NewServiceTable("dmz_proxy.DmzProxyOuter");
  if (!table.ok()) {
    return table.status();
  }
  gateway::Service service(std::move(*table));
  auto handled = service.Handle(
      "HealthCheck", [logger = std::move(logger), lookup = std::move(lookup),
                      serviceNodeID = std::move(serviceNodeID)](gateway::CallView& call) {
        auto start = std::chrono::steady_clock::now();
        dmz_proxy::HealthCheckRequest request;
        // CopyFrom needs both messages to have the same descriptor, not the same C++ class.
        request.CopyFrom(*call.Request());
        dmz_proxy::HealthCheckResponse response;
        grpc::Status status = answer(request, lookup, serviceNodeID, &response);
        // Both messages are rendered as text only when Debug is on.
        if (logger->Enabled(logger::Level::Debug)) {
          auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
          logger->LogWith(
              logger::Level::Debug,
              {logger::String("method", "HealthCheck"),
               logger::String("req", logger::Cut(gateway::LogText(&request))),
               logger::String("resp", gateway::LogText(status.ok() ? &response : nullptr)),
               status.ok() ? logger::Null("err")
                           : logger::String("err", gateway::ErrorText(status))},
              "call, time={} ms", static_cast<int64_t>(ms));
        }
        // The status is moved out after the log line has read it.
        if (!status.ok()) {
          return gateway::Answer::Fail(std::move(status));
        }
        return gateway::Answer::Reply(response);
      });
  if (!handled.ok()) {
    return handled;
  }
  return service;
}

}  // namespace dmzproxy::outer
