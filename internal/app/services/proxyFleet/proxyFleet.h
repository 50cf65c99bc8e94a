#pragma once

// ProxyFleet holds the installation's media servers: one map per kind, keyed by ServiceID, all
// ten behind one reader-writer lock, with the check loop that probes them and registers healthy
// ones at the receiver. Thread-safe. The lock is taken only for a lookup, a copy, or entering or
// removing one record, never during a network call. A Service record lives for the process and
// is shared with callers; every task the fleet starts holds the fleet itself.
//
// Invariant: every key of a map equals the current ID() of the record under it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "configs/config.h"
#include "internal/app/services/proxyFleet/clock.h"
#include "internal/app/services/proxyFleet/prober.h"
#include "internal/app/services/proxyFleet/service.h"
#include "internal/app/services/proxyFleet/serviceId.h"
#include "internal/app/services/receiverClient.h"
#include "tools/pkg/logger/logger.h"

namespace dmzproxy::services {

inline constexpr std::chrono::seconds kRegisterTimeout{5};
inline constexpr std::chrono::seconds kDeregisterTimeout{3};
// The check period used when the configured one is not positive.
inline constexpr std::chrono::milliseconds kFallbackCheckPeriod{1000};

using ServiceMap = std::unordered_map<ServiceID, std::shared_ptr<Service>>;

class ProxyFleet final : public std::enable_shared_from_this<ProxyFleet> {
 public:
  // An empty fleet. Use NewProxyFleet, which also loads it.
  ProxyFleet(const configs::Config& config, std::shared_ptr<ProxyReceiverClient> receiver,
             logger::LoggerPtr logger, std::shared_ptr<Prober> prober,
             std::shared_ptr<Clock> clock);
  ProxyFleet(const ProxyFleet&) = delete;
  ProxyFleet& operator=(const ProxyFleet&) = delete;

  // The record entered under exactly `id` in the map of that kind, or nullptr (also for an
  // identifier of another kind, or one the record had before its version changed). Never fails,
  // waits or probes.
  std::shared_ptr<Service> GetSfu(const ServiceID& id) const;
  std::shared_ptr<Service> GetAudioHub(const ServiceID& id) const;
  std::shared_ptr<Service> GetRecorder(const ServiceID& id) const;
  std::shared_ptr<Service> GetRecordConverter(const ServiceID& id) const;
  std::shared_ptr<Service> GetRecordDelivery(const ServiceID& id) const;
  std::shared_ptr<Service> GetTurn(const ServiceID& id) const;
  std::shared_ptr<Service> GetSIPServer(const ServiceID& id) const;
  std::shared_ptr<Service> GetSIPTranslator(const ServiceID& id) const;
  std::shared_ptr<Service> GetTranscoderServer(const ServiceID& id) const;
  std::shared_ptr<Service> GetKmsService(const ServiceID& id) const;

  // A new map with the pairs of that kind at one moment; the records are shared, not copied.
  ServiceMap SfusCopy() const;
  ServiceMap AudioHubsCopy() const;
  ServiceMap RecordersCopy() const;
  ServiceMap RecordConvertersCopy() const;
  ServiceMap RecordDeliverysCopy() const;
  ServiceMap TurnsCopy() const;
  ServiceMap SIPServerCopy() const;
  ServiceMap SIPTranslatorsCopy() const;
  ServiceMap TranscoderServersCopy() const;
  ServiceMap KmsServicesCopy() const;

  // The check loop: a pass at once, then one pass per check period, forever. Each pass starts
  // one check task per entry without waiting for earlier ones. A pass or a pause that throws is
  // logged at Error and the loop goes on.
  [[noreturn]] void Run();

  // One complete check of `service`: probe, status change, version change; a registration it
  // needs runs in a task of its own. Returns when the check is done.
  void DoServiceHealthCheck(const std::shared_ptr<Service>& service);

  // Registers `service` at the receiver under its current identifier (5 s deadline) and
  // returns the call's error. Serialised with the server's other (de)registrations.
  dmzproxy::Status DoServiceRegister(Service& service);

  // Tasks started and not yet ended, with what they hold released. Lets a test end only after
  // the tasks it caused, since they outlive the calls that start them.
  int TasksInFlightForTest() const { return tasksInFlight->load(); }

 private:
  friend std::shared_ptr<ProxyFleet> NewProxyFleet(const configs::Config&,
                                                   std::shared_ptr<ProxyReceiverClient>,
                                                   logger::LoggerPtr, std::shared_ptr<Prober>,
                                                   std::shared_ptr<Clock>);

  void load();
  std::shared_ptr<Service> newService(const configs::Service& entry, ServiceType type,
                                      services::Meta meta);
  // Enters `service` under its current identifier. True when it replaced another record.
  bool addService(const std::shared_ptr<Service>& service);
  void removeService(ServiceType type, const ServiceID& id);
  ServiceMap* holder(ServiceType type);
  const ServiceMap* holder(ServiceType type) const;
  std::shared_ptr<Service> get(ServiceType type, const ServiceID& id) const;
  ServiceMap copy(ServiceType type) const;

  void runPass();
  void onSuccess(const std::shared_ptr<Service>& service, const logger::LoggerPtr& log);
  void onFailure(Service& service, const logger::LoggerPtr& log, const std::string& message);
  void changeVersion(const std::shared_ptr<Service>& record, const std::string& newVersion);
  void deregister(const Service& service, const ServiceID& id);
  void startRegistration(const std::shared_ptr<Service>& service, logger::LoggerPtr log);
  // Runs `task` on a thread of its own; logs when no thread can be started.
  void spawn(std::function<void()> task) const;

  // Set at construction, then read-only.
  const configs::Config config;
  const std::shared_ptr<const ProxyAddresses> proxyAddresses;
  const std::shared_ptr<ProxyReceiverClient> receiver;
  const logger::LoggerPtr logger;
  const std::shared_ptr<Prober> prober;
  const std::shared_ptr<Clock> clock;

  mutable std::shared_mutex servicesLock;  // guards the ten maps below, nothing else
  ServiceMap sfuHolder;
  ServiceMap audioHubHolder;
  ServiceMap recorderHolder;
  ServiceMap recordConverterHolder;
  ServiceMap recordDeliveryHolder;
  ServiceMap turnsHolder;
  ServiceMap sipServerHolder;
  ServiceMap sipTranslatorHolder;
  ServiceMap transcoderHolder;
  ServiceMap kmsServicesHolder;

  // Shared with the tasks, which may outlive the fleet's last other owner.
  const std::shared_ptr<std::atomic<int>> tasksInFlight = std::make_shared<std::atomic<int>>(0);
};

// Builds the fleet and loads every configured server: one service-information request per
// server, all in parallel; returns when all have ended (about 3 s at most). Every record starts
// "critical". Entries of one kind with the same identifier are one entry: the one configured
// last wins. Never fails.
std::shared_ptr<ProxyFleet> NewProxyFleet(const configs::Config& config,
                                          std::shared_ptr<ProxyReceiverClient> receiver,
                                          logger::LoggerPtr logger);
// The same with the probes and the clock given.
std::shared_ptr<ProxyFleet> NewProxyFleet(const configs::Config& config,
                                          std::shared_ptr<ProxyReceiverClient> receiver,
                                          logger::LoggerPtr logger, std::shared_ptr<Prober> prober,
                                          std::shared_ptr<Clock> clock);

}  // namespace dmzproxy::services
