// The check loop, the status machine and the registrations at the receiver.

#include <grpcpp/client_context.h>

#include <mutex>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "internal/app/services/proxyFleet/proxyFleet.h"
#include "pkg/metrics/grpcServerMetrics.h"
#include "tools/pkg/logger/guard.h"

// Exact texts, misspellings included: log readers match on them.

namespace dmzproxy::services {
namespace {

// A gRPC status as an error: "rpc error: code = Unavailable desc = ...".
dmzproxy::Status toError(const grpc::Status& status) {
  // The gRPC code survives only as part of the text, since the resulting error is built from a
  // message alone.
  if (status.ok()) return OkStatus();
  return dmzproxy::Status::Error(fmt::format("rpc error: code = {} desc = {}",
                                             metrics::CodeName(status.error_code()),
                                             status.error_message()));
}

// An absent list and an empty one both give an empty string; "a" and "b" give "a,b".
std::string joinComma(const std::optional<std::vector<std::string>>& list) {
  std::string out;
  if (!list) return out;
  for (size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out.push_back(',');
    out += (*list)[i];
  }
  return out;
}

void addMeta(::dmz_receiver::RegisterServiceRequest& request, std::string name, std::string value) {
  ::dmz_receiver::ServiceMeta* meta = request.add_meta();
  meta->set_name(std::move(name));
  meta->set_value(std::move(value));
}

}  // namespace

// Never returns, so it needs a thread of its own. The first pass starts at once and the pause
// follows it, so the time between two starts is the period plus the time the pass itself takes.
void ProxyFleet::Run() {
  std::chrono::milliseconds period(config.InnerHealthChecker.CheckPeriod);
  // A period of zero or less would start passes back to back.
  if (period.count() <= 0) {
    logger->Warn("checkPeriod {} ms is not positive: checking every {} ms instead", period.count(),
                 kFallbackCheckPeriod.count());
    period = kFallbackCheckPeriod;
  }
  // Neither a pass nor a pause that throws ends the loop.
  for (;;) {
    logger::Guarded(*logger, "health check pass", [&] { runPass(); });
    logger::Guarded(*logger, "pause between health check passes", [&] { clock->SleepFor(period); });
  }
}

// Starts one check per service, type by type in the fixed order below. Checks may overlap those of
// the next pass, so everything they change on a service has to bear concurrent use.
void ProxyFleet::runPass() {
  static constexpr ServiceType kOrder[] = {
      ::dmz_receiver::Sfu,
      ::dmz_receiver::AudioHub,
      ::dmz_receiver::Recorder,
      ::dmz_receiver::RecordDelivery,
      ::dmz_receiver::RecordConverter,
      ::dmz_receiver::Turn,
      ::dmz_receiver::SipServer,
      ::dmz_receiver::SipTranslator,
      ::dmz_receiver::SipTranscoder,
      ::dmz_receiver::KmsService,
  };
  // Each task holds this pointer, which keeps the fleet alive until the task is done. The fleet
  // must itself be owned by a shared_ptr, or this call throws.
  auto self = shared_from_this();
  for (ServiceType type : kOrder) {
    for (auto& [id, service] : copy(type)) {
      // The capture copies the service's pointer, so the task does not refer to the container that
      // this loop walks.
      spawn([self, service = service] { self->DoServiceHealthCheck(service); });
    }
  }
}

// Probes the service once in the way its connection type asks for, then reports to either
// onSuccess or onFailure, which own the status machine. TCP proves only that the port accepts a
// connection; HTTP also brings the running version.
void ProxyFleet::DoServiceHealthCheck(const std::shared_ptr<Service>& service) {
  const std::string typeName = ServiceTypeName(service->ServiceType);
  // The identifier is read once, here. If this check finds a new version, its later lines,
  // including those of the registration it starts, still carry the old identifier.
  const logger::LoggerPtr log = logger->With({
      logger::String("heath check addr", service->HealthCheckAddr()),
      logger::String("type", typeName),
      logger::String("serviceID", service->ID().String()),
  });
  const std::string& connectionType = service->HealthCheck.ConnectionType.Value;
  log->Debug("service: {}, connectionType: {}", typeName, connectionType);

  if (connectionType == utils::kConnectionTypeTCP) {
    dmzproxy::Status dialed = prober->DialTCP(service->Host, service->HealthCheck.Port);
    if (!dialed.ok()) {
      onFailure(*service, log, "tcp connection err: " + dialed.message());
      return;
    }
    onSuccess(service, log);
    return;
  }
  if (connectionType == utils::kConnectionTypeHTTP) {
    Result<version::ServiceInfo> info =
        prober->GetServiceInfo(service->Host, service->HealthCheck.Port);
    if (!info.ok()) {
      onFailure(*service, log, info.status().message());
      return;
    }
    // The version is changed before success is reported. changeVersion leaves the status critical,
    // so onSuccess then takes its change-of-status path and registers the service under the new
    // identifier in this same check.
    if (info->RawVersion != service->Version.Load()) changeVersion(service, info->RawVersion);
    onSuccess(service, log);
    return;
  }
  // An unknown connection type counts as a failure on each check, so such a service becomes
  // critical once the fault limit is reached.
  onFailure(*service, log, fmt::format("connection err: {}", utils::kUnknownConnectionType));
}

// Moves a service to the identifier of its new version: out of the maps, deregistered, version
// stored, back into the maps. Locks are taken in the order versionChangeLock, registrationLock;
// DoServiceRegister takes only the second.
void ProxyFleet::changeVersion(const std::shared_ptr<Service>& record,
                               const std::string& newVersion) {
  Service& service = *record;
  // Overlapping checks may both see the change: the first one makes it, the others find the
  // version already current and leave the maps alone.
  std::lock_guard<std::mutex> serial(service.versionChangeLock);
  if (service.Version.Load() == newVersion) return;
  // Has to be read before the new version is stored, because the identifier depends on the
  // version.
  const ServiceID oldID = service.ID();
  removeService(service.ServiceType, oldID);
  {
    // The new version becomes visible to registrations only after the old identifier's
    // deregistration, and no registration of the old one is in flight meanwhile.
    std::lock_guard<std::mutex> order(service.registrationLock);
    deregister(service, oldID);
    service.Version.Store(newVersion);
  }
  addService(record);
  // Critical although the probe succeeded: a passing service would not be registered at once by
  // onSuccess.
  service.Status.Store(kStatusCritical);
}

void ProxyFleet::deregister(const Service& service, const ServiceID& id) {
  ::dmz_receiver::DeRegisterServiceRequest request;
  request.set_orgid(config.OrganizationID);
  request.set_serviceid(id.String());
  request.set_servicetype(service.ServiceType);
  grpc::ClientContext context;
  // changeVersion holds both of the service's locks during this call, so the deadline also limits
  // how long registrations wait.
  context.set_deadline(std::chrono::system_clock::now() + kDeregisterTimeout);
  google::protobuf::Empty response;
  // The outcome changes nothing: a failed deregistration is not retried.
  (void)receiver->DeRegisterService(&context, request, &response);
}

// Clears the fault count, then either renews the registration of a service that was already
// passing or moves it to passing and registers it. Failures below the fault limit leave the status
// passing, so the next success after them is no change of status.
void ProxyFleet::onSuccess(const std::shared_ptr<Service>& service, const logger::LoggerPtr& log) {
  service->FaultCounter.store(0);
  if (service->Status.Load() == kStatusPassing) {
    const configs::ReRegisterConfig& reRegister = config.InnerHealthChecker.ReRegister;
    if (reRegister.IsEnabled) {
      // The time compared is the end of the last attempt, recorded whether it succeeded or failed.
      if (detail::RegistrationDue(clock->Now(), service->LastRegistrationAt.load(),
                                  reRegister.Frequency)) {
        startRegistration(service, log);
      }
    } else if (service->lastRegistrationFailed.exchange(false)) {
      // Without re-registration nothing else would repeat a failed registration.
      startRegistration(service, log);
    }
    return;
  }
  const std::string oldStatus = service->Status.Load();
  service->Status.Store(kStatusPassing);
  log->LogWith(logger::Level::Info,
               {logger::String("old status", oldStatus),
                logger::String("new status", service->Status.Load())},
               "change status");
  startRegistration(service, log);
}

// Counts failures in a row and turns the service critical at the limit. With a limit of 3, the
// first two failures only warn and the third changes the status. Nothing is deregistered here.
void ProxyFleet::onFailure(Service& service, const logger::LoggerPtr& log,
                           const std::string& message) {
  log->Warn("{}", message);
  // fetch_add returns the old value, so 1 is added to get this failure's number. Overlapping
  // failures each get a number of their own.
  const uint32_t count = service.FaultCounter.fetch_add(1) + 1;
  if (count < config.InnerHealthChecker.FaultLimit) return;
  log->LogWith(logger::Level::Info,
               {logger::String("old status", service.Status.Load()),
                logger::String("new status", std::string(kStatusCritical))},
               "change status");
  service.Status.Store(kStatusCritical);
}

// Runs the registration as a task of its own. The task shares ownership of the fleet and the
// service, so both outlive it even if the service leaves the maps meanwhile.
void ProxyFleet::startRegistration(const std::shared_ptr<Service>& service, logger::LoggerPtr log) {
  spawn([self = shared_from_this(), service, log = std::move(log)] {
    dmzproxy::Status registered = self->DoServiceRegister(*service);
    // The attempt's end is recorded before its outcome is logged: the log line is the task's
    // last act.
    service->lastRegistrationFailed.store(!registered.ok());
    service->LastRegistrationAt.store(self->clock->Now());
    if (!registered.ok()) {
      log->LogWith(logger::Level::Warn,
                   {logger::String("status", service->Status.Load()),
                    logger::String("err", registered.message())},
                   "reRegister err");
    } else {
      log->LogWith(logger::Level::Info, {logger::String("status", service->Status.Load())},
                   "reRegister OK");
    }
  });
}

// Builds the whole request from the service's record and sends it, blocking up to the deadline. A
// failed call or a meta of the wrong kind comes back as an error, which startRegistration records
// and logs.
dmzproxy::Status ProxyFleet::DoServiceRegister(Service& service) {
  const logger::LoggerPtr log = logger->Named("DoServiceRegister");
  // Held until the call has returned, so changeVersion cannot deregister the identifier while its
  // registration is still on the way.
  std::lock_guard<std::mutex> order(service.registrationLock);
  // One read of the version for both the meta entry and the identifier.
  const std::string version = service.Version.Load();
  const ServiceID id =
      MakeServiceID(service.Host, service.HealthCheck.Port,
                    DigestInput(version, service.Meta, *service.ProxyGRPCOuterAddresses,
                                service.LogicalDatacenter));

  ::dmz_receiver::RegisterServiceRequest request;
  addMeta(request, "version", version);
  addMeta(request, "logical_datacenter", service.LogicalDatacenter);
  if (service.ServiceType == ::dmz_receiver::SipServer) {
    const auto* sip = std::get_if<configs::SIPServiceMeta>(&service.Meta);
    // get_if gives null when the variant holds another kind of meta; the method then returns
    // before anything is sent.
    if (sip == nullptr) {
      log->Error("can't cast meta interface to SipMeta");
      return dmzproxy::Status::Error("can't cast meta interface to SipMeta");
    }
    addMeta(request, "is_outgoing_calls_enabled", sip->IsOutgoingCallsEnabled ? "true" : "false");
    addMeta(request, "organizations", joinComma(sip->Organizations));
  } else if (service.ServiceType == ::dmz_receiver::Turn) {
    const auto* turns = std::get_if<std::optional<configs::TurnServers>>(&service.Meta);
    if (turns == nullptr) {
      log->Error("can't cast meta interface to TurnMeta");
      return dmzproxy::Status::Error("can't cast meta interface to TurnMeta");
    }
    // An empty optional is valid, unlike a wrong kind of meta: the service is registered without
    // server entries.
    if (*turns) {
      // Holds the TURN shared secrets: sent to the receiver, never logged.
      for (size_t i = 0; i < (*turns)->size(); ++i) {
        // Numbered from 0 in list order: two servers become server_0 and server_1.
        addMeta(request, fmt::format("server_{}", i), (**turns)[i].Marshal());
      }
    }
  }
  request.set_orgid(config.OrganizationID);
  request.set_serviceid(id.String());
  request.set_servicetype(service.ServiceType);
  // The proxy fields name this gateway's public address, the destination fields the service behind
  // it.
  request.set_proxyhost(config.GRPCOuter.PublicHost);
  request.set_proxyport(static_cast<int32_t>(config.GRPCOuter.Port));
  request.set_destinationhost(service.Host);
  request.set_destinationport(static_cast<int32_t>(service.GRPCPort));
  // The first dereference gives a value that may be empty, the second the list itself. The outer
  // pointer must be set; the identifier above has already read through it.
  if (*service.ProxyGRPCOuterAddresses) {
    for (const configs::ProxyGRPCOuterAddress& address : **service.ProxyGRPCOuterAddresses) {
      ::dmz_receiver::OrgProxy* proxy = request.add_orgproxies();
      proxy->set_host(address.Host);
      proxy->set_port(static_cast<int32_t>(address.Port));
    }
  }

  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kRegisterTimeout);
  google::protobuf::Empty response;
  const dmzproxy::Status result = toError(receiver->RegisterService(&context, request, &response));
  log->Info("register service {} {} err={}", ServiceTypeName(service.ServiceType), id.String(),
            result.ok() ? std::string("<nil>") : result.message());
  return result;
}

}  // namespace dmzproxy::services
