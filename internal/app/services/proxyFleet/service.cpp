/*
 * Builds a server's record, derives its identifier and probe address from the stored fields, and
 * decides when a registration is due again.
 */
#include "internal/app/services/proxyFleet/service.h"

#include <utility>

#include "internal/app/services/proxyFleet/prober.h"

namespace dmzproxy::services {

// The validity test comes first because protobuf gives an empty name for an unknown number, which
// would leave a blank in log lines.
std::string ServiceTypeName(ServiceType type) {
  if (::dmz_receiver::ServiceType_IsValid(type)) return ::dmz_receiver::ServiceType_Name(type);
  return std::to_string(static_cast<int>(type));
}

Service::Service(std::string host, int64_t grpcPort, ::dmz_receiver::ServiceType type,
                 services::Meta meta, services::HealthCheck healthCheck,
                 std::shared_ptr<const ProxyAddresses> proxyAddresses,
                 std::string logicalDatacenter)
    : Host(std::move(host)),
      GRPCPort(grpcPort),
      ServiceType(type),
      HealthCheck(std::move(healthCheck)),
      ProxyGRPCOuterAddresses(std::move(proxyAddresses)),
      LogicalDatacenter(std::move(logicalDatacenter)),
      Meta(std::move(meta)) {}

// Computed afresh on each call, not cached. Code that needs the old identifier, such as for a map
// removal, must take it before storing a new version.
ServiceID Service::ID() const {
  const std::string version = Version.Load();
  return MakeServiceID(Host, HealthCheck.Port,
                       DigestInput(version, Meta, *ProxyGRPCOuterAddresses, LogicalDatacenter));
}

std::string Service::HealthCheckAddr() const { return JoinHostPort(Host, HealthCheck.Port); }

namespace detail {

bool RegistrationDue(std::chrono::system_clock::time_point now,
                     std::chrono::system_clock::time_point lastRegistrationAt,
                     int64_t frequencyMs) {
  // Tested apart so that a server without an attempt is due however large the frequency is.
  if (lastRegistrationAt == Service::kNeverRegistered) return true;
  const auto millis = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  // Each time is cut to whole milliseconds before subtracting. With a frequency of 5000, an
  // attempt at 1000.9 ms is not due at 6000.9 (6000 - 1000 = 5000) but is at 6001.0 (5001). A
  // clock set back gives a negative difference, so not due.
  return millis(now) - millis(lastRegistrationAt) > frequencyMs;
}

}  // namespace detail

}  // namespace dmzproxy::services
