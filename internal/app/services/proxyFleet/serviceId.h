#pragma once

// ServiceID: a fleet server's identifier, and the byte-exact digest input it is derived from.
// Every proxy with the same configuration derives the same identifier for the same server and
// version, so every byte below matters.
//
// Identifier: host ":" health-check port "_" 32 lower-case hex digits of MD5(digest input).
// Digest input, joined with nothing between: the version text; only when the server has meta,
// the meta as compact JSON; always, the proxies' outer addresses as compact JSON; the datacenter.
//   addresses   null | [{"Host":"10.0.0.1","Port":443},...]              (list order)
//   TURN meta   null | [<TurnServer::Marshal()>,...]                     (list order)
//   SIP meta    {"IsOutgoingCallsEnabled":false,"Organizations":null | ["a",...]}
// null stands for a list the configuration does not give, [] for one given empty. Strings are
// escaped by turnserver::AppendJsonString. Example: an SFU at 10.1.2.3, health-check port 80,
// version 5.1.0, no address list, datacenter dc-1 digests "5.1.0nulldc-1" and is
//   10.1.2.3:80_e716ae86494459f5f833a1a4842377d2

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "configs/config.h"

namespace dmzproxy::services {

// A value type; compares and hashes as its text.
class ServiceID final {
 public:
  ServiceID() = default;
  explicit ServiceID(std::string text) : text(std::move(text)) {}

  const std::string& String() const { return text; }
  bool operator==(const ServiceID&) const = default;

 private:
  std::string text;
};

// The outer gRPC addresses of all proxies; nullopt when the configuration gives no list.
using ProxyAddresses = std::optional<std::vector<configs::ProxyGRPCOuterAddress>>;

// The extra configuration of a server's kind: nothing; a TURN entry's meta list (nullopt when
// the entry has none); or the meta of a SIP server, SIP translator or transcoder.
using Meta =
    std::variant<std::monostate, std::optional<configs::TurnServers>, configs::SIPServiceMeta>;

// The digest input described above.
std::string DigestInput(std::string_view version, const Meta& meta, const ProxyAddresses& addresses,
                        std::string_view datacenter);

// host ":" port "_" MD5 hex of `digestInput`. The host is written as given.
ServiceID MakeServiceID(std::string_view host, int64_t port, std::string_view digestInput);

}  // namespace dmzproxy::services

template <>
struct std::hash<dmzproxy::services::ServiceID> {
  size_t operator()(const dmzproxy::services::ServiceID& id) const noexcept {
    return std::hash<std::string>()(id.String());
  }
};
