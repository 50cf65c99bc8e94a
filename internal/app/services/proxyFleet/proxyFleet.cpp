/*
 * Keeps the fleet's service records, one map for each service type, all guarded by servicesLock.
 * Creation goes through NewProxyFleet, which constructs the object and then has load turn the
 * configuration into records, asking the services for their versions in parallel. Lookups and
 * copies take the lock shared, additions and removals take it exclusively; holder, which picks the
 * map for a type, takes no lock and relies on its caller. Background tasks run in detached threads
 * and are tracked only by a counter.
 */
#include "internal/app/services/proxyFleet/proxyFleet.h"

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// Exact texts: log readers match on them.

namespace dmzproxy::services {

// Stores its parts and nothing more: no request is sent and the maps stay empty until load runs.
// The proxy addresses become one read-only object that newService passes to every record.
ProxyFleet::ProxyFleet(const configs::Config& config, std::shared_ptr<ProxyReceiverClient> receiver,
                       logger::LoggerPtr logger, std::shared_ptr<Prober> prober,
                       std::shared_ptr<Clock> clock)
    : config(config),
      proxyAddresses(std::make_shared<const ProxyAddresses>(config.AllProxyGrpcOuterAddresses)),
      receiver(std::move(receiver)),
      logger(std::move(logger)),
      prober(std::move(prober)),
      clock(std::move(clock)) {}

// Supplies the network prober and the system clock; the overload below takes both from the caller.
std::shared_ptr<ProxyFleet> NewProxyFleet(const configs::Config& config,
                                          std::shared_ptr<ProxyReceiverClient> receiver,
                                          logger::LoggerPtr logger) {
  return NewProxyFleet(config, std::move(receiver), std::move(logger), NewNetProber(),
                       NewSystemClock());
}

std::shared_ptr<ProxyFleet> NewProxyFleet(const configs::Config& config,
                                          std::shared_ptr<ProxyReceiverClient> receiver,
                                          logger::LoggerPtr logger, std::shared_ptr<Prober> prober,
                                          std::shared_ptr<Clock> clock) {
  auto fleet = std::make_shared<ProxyFleet>(config, std::move(receiver), std::move(logger),
                                            std::move(prober), std::move(clock));
  // Blocks until the version requests have ended. One that fails costs a warning, not the fleet,
  // so the caller gets the configured services even if none of them answers.
  fleet->load();
  return fleet;
}

void ProxyFleet::load() {
  // `configured` points into the lists of `config`, so those must not change during load. `record`
  // stays null until the entry's own job fills it.
  struct Entry {
    const configs::Service* configured;
    ServiceType type;
    services::Meta meta;
    std::shared_ptr<Service> record;
  };
  std::vector<Entry> entries;
  // These types carry no extra data, so their meta is the empty alternative, std::monostate.
  const auto addPlain = [&entries](const std::vector<configs::Service>& list, ServiceType type) {
    for (const configs::Service& s : list) entries.push_back({&s, type, std::monostate{}, nullptr});
  };
  const auto addSip = [&entries](const std::vector<configs::SIPServerService>& list,
                                 ServiceType type) {
    for (const configs::SIPServerService& s : list) entries.push_back({&s, type, s.Meta, nullptr});
  };
  addPlain(config.Sfus, ::dmz_receiver::Sfu);
  addPlain(config.AudioHubs, ::dmz_receiver::AudioHub);
  addPlain(config.Recorders, ::dmz_receiver::Recorder);
  addPlain(config.RecordConverters, ::dmz_receiver::RecordConverter);
  addPlain(config.RecordDeliverys, ::dmz_receiver::RecordDelivery);
  // Turn entries have a configuration type of their own, which neither helper accepts.
  for (const configs::TurnService& s : config.Turns) {
    entries.push_back({&s, ::dmz_receiver::Turn, s.Meta, nullptr});
  }
  addSip(config.SIPServers, ::dmz_receiver::SipServer);
  addSip(config.SIPTranslators, ::dmz_receiver::SipTranslator);
  addSip(config.TranscoderServers, ::dmz_receiver::SipTranscoder);
  addPlain(config.KmsServices, ::dmz_receiver::KmsService);

  // The service-information requests run in parallel; a failure to start a thread only makes
  // that one request run here.
  std::vector<std::thread> tasks;
  // With the room taken up front, emplace_back does not have to grow the vector. An exception
  // leaving this function while threads are still joinable would end the process.
  tasks.reserve(entries.size());
  for (Entry& e : entries) {
    // Each job writes only its own entry, so no lock is needed. The reference stays valid because
    // `entries` no longer grows from here on.
    auto job = [this, &e] { e.record = newService(*e.configured, e.type, e.meta); };
    try {
      // The job is passed as a copy, so it is still whole for the catch block if the thread does
      // not start.
      tasks.emplace_back(job);
    } catch (const std::system_error&) {
      job();
    }
  }
  // Only after the joins may the records be read: they make the jobs' writes visible here.
  for (std::thread& t : tasks) t.join();

  // Entered in configuration order, so that of two entries with one identifier the one
  // configured last wins, whichever request ended first.
  for (const Entry& e : entries) {
    // With A and then B configured under one type and identifier, A goes in and returns false; B
    // replaces it, returns true, and the warning shows B's host and port.
    if (addService(e.record)) {
      logger->LogWith(logger::Level::Warn,
                      {logger::String("host", e.record->Host),
                       logger::Int("health check port", e.record->HealthCheck.Port)},
                      "duplicate service {} id={}: the entry configured last replaces the earlier",
                      ServiceTypeName(e.type), e.record->ID().String());
    }
  }
}

// Runs on several threads at once during load, so it changes nothing but the record it creates. It
// returns that record even when the request fails, leaving the version as constructed.
std::shared_ptr<Service> ProxyFleet::newService(const configs::Service& entry, ServiceType type,
                                                services::Meta meta) {
  auto record = std::make_shared<Service>(
      entry.Host, entry.CommandGRPCPort, type, std::move(meta),
      services::HealthCheck{entry.HealthCheck.ConnectionType, entry.HealthCheck.Port},
      proxyAddresses, config.LogicalDatacenter);
  // Asks on the health check port, not the command port.
  Result<version::ServiceInfo> info =
      prober->GetServiceInfo(record->Host, record->HealthCheck.Port);
  if (info.ok()) {
    record->Version.Store(info->RawVersion);
  } else {
    // The message is passed as an argument of "{}", so braces inside it are not taken for format
    // fields.
    logger->Named("NewService")
        ->LogWith(logger::Level::Warn,
                  {logger::String("service type", ServiceTypeName(type)),
                   logger::String("err", "get service info err")},
                  "{}", info.status().message());
  }
  return record;
}

// as_const selects the const overload; without it this method would call itself for ever. Casting
// the const away is valid because the object is not const here.
ServiceMap* ProxyFleet::holder(ServiceType type) {
  return const_cast<ServiceMap*>(std::as_const(*this).holder(type));
}

// The pointer leads to a member map, so the caller must hold servicesLock for as long as it uses
// it. A type without a map gives null.
const ServiceMap* ProxyFleet::holder(ServiceType type) const {
  switch (type) {
    case ::dmz_receiver::Sfu:
      return &sfuHolder;
    case ::dmz_receiver::AudioHub:
      return &audioHubHolder;
    case ::dmz_receiver::Recorder:
      return &recorderHolder;
    case ::dmz_receiver::RecordConverter:
      return &recordConverterHolder;
    case ::dmz_receiver::RecordDelivery:
      return &recordDeliveryHolder;
    case ::dmz_receiver::Turn:
      return &turnsHolder;
    case ::dmz_receiver::SipServer:
      return &sipServerHolder;
    case ::dmz_receiver::SipTranslator:
      return &sipTranslatorHolder;
    case ::dmz_receiver::SipTranscoder:
      return &transcoderHolder;
    case ::dmz_receiver::KmsService:
      return &kmsServicesHolder;
    default:
      return nullptr;
  }
}

// True only when an earlier record with the same identifier was replaced; both a new identifier
// and an unknown type give false.
bool ProxyFleet::addService(const std::shared_ptr<Service>& service) {
  const logger::LoggerPtr log = logger->Named("ProxyFleet.addService");
  const ServiceID id = service->ID();
  bool replaced = false;
  {
    std::unique_lock<std::shared_mutex> hold(servicesLock);
    ServiceMap* map = holder(service->ServiceType);
    if (map == nullptr) {
      log->Warn("unknown service type - {}", ServiceTypeName(service->ServiceType));
      return false;
    }
    // `inserted` is false when the key was already there. The old record lives on for whoever
    // still holds it. Logging under the lock keeps these lines in the order of the changes.
    auto [it, inserted] = map->insert_or_assign(id, service);
    replaced = !inserted;
    log->Info("added service {} id={}", ServiceTypeName(service->ServiceType), id.String());
  }
  return replaced;
}

// An identifier that is not in the map changes nothing. Callers that fetched the record earlier
// keep it alive through their shared pointer.
void ProxyFleet::removeService(ServiceType type, const ServiceID& id) {
  const logger::LoggerPtr log = logger->Named("ProxyFleet.removeService");
  std::unique_lock<std::shared_mutex> hold(servicesLock);
  ServiceMap* map = holder(type);
  if (map == nullptr) {
    log->Warn("unknown service type - {}", ServiceTypeName(type));
    return;
  }
  map->erase(id);
  log->Info("removed service {} id={}", ServiceTypeName(type), id.String());
}

// Gives null for an unknown identifier. `type` must be one that has a map in holder, as the
// constants passed by the getters below do. The pointer is copied under the lock, so a later
// removal cannot destroy the record in the caller's hands.
std::shared_ptr<Service> ProxyFleet::get(ServiceType type, const ServiceID& id) const {
  std::shared_lock<std::shared_mutex> hold(servicesLock);
  const ServiceMap* map = holder(type);
  auto it = map->find(id);
  return it == map->end() ? nullptr : it->second;
}

// The map is copied but the records are shared: later additions and removals do not show in the
// copy, while a change inside a record does. The caller can walk it without the lock.
ServiceMap ProxyFleet::copy(ServiceType type) const {
  std::shared_lock<std::shared_mutex> hold(servicesLock);
  return *holder(type);
}

// clang-format off
std::shared_ptr<Service> ProxyFleet::GetSfu(const ServiceID& id) const { return get(::dmz_receiver::Sfu, id); }
std::shared_ptr<Service> ProxyFleet::GetAudioHub(const ServiceID& id) const { return get(::dmz_receiver::AudioHub, id); }
std::shared_ptr<Service> ProxyFleet::GetRecorder(const ServiceID& id) const { return get(::dmz_receiver::Recorder, id); }
std::shared_ptr<Service> ProxyFleet::GetRecordConverter(const ServiceID& id) const { return get(::dmz_receiver::RecordConverter, id); }
std::shared_ptr<Service> ProxyFleet::GetRecordDelivery(const ServiceID& id) const { return get(::dmz_receiver::RecordDelivery, id); }
std::shared_ptr<Service> ProxyFleet::GetTurn(const ServiceID& id) const { return get(::dmz_receiver::Turn, id); }
std::shared_ptr<Service> ProxyFleet::GetSIPServer(const ServiceID& id) const { return get(::dmz_receiver::SipServer, id); }
std::shared_ptr<Service> ProxyFleet::GetSIPTranslator(const ServiceID& id) const { return get(::dmz_receiver::SipTranslator, id); }
std::shared_ptr<Service> ProxyFleet::GetTranscoderServer(const ServiceID& id) const { return get(::dmz_receiver::SipTranscoder, id); }
std::shared_ptr<Service> ProxyFleet::GetKmsService(const ServiceID& id) const { return get(::dmz_receiver::KmsService, id); }

ServiceMap ProxyFleet::SfusCopy() const { return copy(::dmz_receiver::Sfu); }
ServiceMap ProxyFleet::AudioHubsCopy() const { return copy(::dmz_receiver::AudioHub); }
ServiceMap ProxyFleet::RecordersCopy() const { return copy(::dmz_receiver::Recorder); }
ServiceMap ProxyFleet::RecordConvertersCopy() const { return copy(::dmz_receiver::RecordConverter); }
ServiceMap ProxyFleet::RecordDeliverysCopy() const { return copy(::dmz_receiver::RecordDelivery); }
ServiceMap ProxyFleet::TurnsCopy() const { return copy(::dmz_receiver::Turn); }
ServiceMap ProxyFleet::SIPServerCopy() const { return copy(::dmz_receiver::SipServer); }
ServiceMap ProxyFleet::SIPTranslatorsCopy() const { return copy(::dmz_receiver::SipTranslator); }
ServiceMap ProxyFleet::TranscoderServersCopy() const { return copy(::dmz_receiver::SipTranscoder); }
ServiceMap ProxyFleet::KmsServicesCopy() const { return copy(::dmz_receiver::KmsService); }
// clang-format on

void ProxyFleet::spawn(std::function<void()> task) const {
  // Counted before the thread exists, so a task about to start is never missed by a reader of the
  // counter.
  ++*tasksInFlight;
  try {
    // The thread captures the logger and the counter instead of the fleet, which may be gone by
    // the time the task is released.
    std::thread([task = std::move(task), log = logger, count = tasksInFlight]() mutable {
      // An exception that left the thread's function would end the process, so both kinds end as a
      // log line.
      try {
        task();
      } catch (const std::exception& e) {
        log->Error("fleet task failed: {}", e.what());
      } catch (...) {
        log->Error("fleet task failed");
      }
      // What the task holds (the fleet among it) is released before it counts as ended.
      task = nullptr;
      --*count;
    }).detach();
  } catch (const std::system_error& e) {
    // No thread started, so nothing else would take this count back. The task is dropped, whereas
    // load runs its job in place.
    --*tasksInFlight;
    logger->Error("unable to start a fleet task: {}", e.what());
  }
}

}  // namespace dmzproxy::services
