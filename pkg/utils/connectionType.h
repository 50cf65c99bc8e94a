#pragma once

// ConnectionType: how a fleet server is health-checked. Empty when absent from the
// configuration; otherwise exactly "http" or "tcp".

#include <string>
#include <string_view>

#include "pkg/utils/status.h"

namespace dmzproxy::utils {

// The shared error text for a connection type other than "http" and "tcp".
inline constexpr std::string_view kUnknownConnectionType = "unknown connection type";

struct ConnectionType {
  std::string Value;
  bool operator==(const ConnectionType&) const = default;
};

inline constexpr std::string_view kConnectionTypeHTTP = "http";
inline constexpr std::string_view kConnectionTypeTCP = "tcp";

// Accepts exactly "http" or "tcp" (letter case matters). Otherwise an error whose text is
// "unknown connection type: <value>" and whose cause is the shared error.
Result<ConnectionType> ParseConnectionType(std::string_view value);

}  // namespace dmzproxy::utils
