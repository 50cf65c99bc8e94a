#pragma once

// Service: one fleet server. Created once per configured server and alive for the process; maps,
// check tasks and the outer gateway share it by reference. Fields set at construction are
// read-only; Status, FaultCounter, Version and LastRegistrationAt are each atomic on their own,
// because checks of one server may overlap.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "dmz_receiver/dmz_receiver.pb.h"
#include "internal/app/services/proxyFleet/serviceId.h"
#include "pkg/utils/connectionType.h"

namespace dmzproxy::services {

using ServiceType = ::dmz_receiver::ServiceType;

// The two status texts. Exact texts: the cloud reads them.
inline constexpr std::string_view kStatusCritical = "critical";
inline constexpr std::string_view kStatusPassing = "passing";

// The enumerator's name ("SipServer"), or the number in decimal when it has none.
std::string ServiceTypeName(ServiceType type);

// A text read and written atomically as a whole. Thread-safe.
class AtomicText final {
 public:
  explicit AtomicText(std::string_view initial = {}) : text(initial) {}
  AtomicText(const AtomicText&) = delete;
  AtomicText& operator=(const AtomicText&) = delete;

  std::string Load() const {
    std::lock_guard<std::mutex> hold(lock);
    return text;
  }
  void Store(std::string_view value) {
    std::lock_guard<std::mutex> hold(lock);
    text = value;
  }

 private:
  mutable std::mutex lock;
  std::string text;
};

struct HealthCheck {
  utils::ConnectionType ConnectionType;  // "http", "tcp", or anything else (fails every check)
  int64_t Port = 0;                      // probed on the server's own host
};

class Service final {
 public:
  // LastRegistrationAt before the first registration attempt has ended.
  static constexpr std::chrono::system_clock::time_point kNeverRegistered =
      std::chrono::system_clock::time_point::min();

  // A record with status "critical", no version, counter 0 and no registration attempt.
  Service(std::string host, int64_t grpcPort, ::dmz_receiver::ServiceType type, services::Meta meta,
          services::HealthCheck healthCheck, std::shared_ptr<const ProxyAddresses> proxyAddresses,
          std::string logicalDatacenter);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The current identifier, from one read of Version. Changes when Version changes.
  ServiceID ID() const;
  // Host and health-check port joined as "host:port"; IPv6 literal hosts in brackets.
  std::string HealthCheckAddr() const;

  // Set at construction, then read-only.
  const std::string Host;
  const int64_t GRPCPort;
  const ::dmz_receiver::ServiceType ServiceType;
  const services::HealthCheck HealthCheck;
  // The configuration's list, shared by every record; never null.
  const std::shared_ptr<const ProxyAddresses> ProxyGRPCOuterAddresses;
  const std::string LogicalDatacenter;
  const services::Meta Meta;

  // Checks of one server may overlap: each of these is atomic on its own.
  std::atomic<uint32_t> FaultCounter{0};
  AtomicText Status{kStatusCritical};
  std::atomic<std::chrono::system_clock::time_point> LastRegistrationAt{kNeverRegistered};
  AtomicText Version;

 private:
  friend class ProxyFleet;

  // Serialises this server's version changes, so that one change ends before the next one
  // reads the identifier.
  std::mutex versionChangeLock;
  // Serialises this server's registrations and deregistrations, so that a registration of an
  // old identifier never reaches the receiver after that identifier's deregistration.
  std::mutex registrationLock;
  // The last registration attempt failed; with re-registration off, the next successful check
  // registers again.
  std::atomic<bool> lastRegistrationFailed{false};
};

namespace detail {

// True when a passing server is due for registration again: it was never registered, or its
// last attempt ended strictly more than `frequencyMs` before `now`, both in whole milliseconds
// since the epoch.
bool RegistrationDue(std::chrono::system_clock::time_point now,
                     std::chrono::system_clock::time_point lastRegistrationAt, int64_t frequencyMs);

}  // namespace detail

}  // namespace dmzproxy::services
