/*
 * Parses by exact match, so empty text is an error here although a default ConnectionType holds an
 * empty Value.
 */
#include "pkg/utils/connectionType.h"

namespace dmzproxy::utils {

Result<ConnectionType> ParseConnectionType(std::string_view value) {
  if (value == kConnectionTypeHTTP || value == kConnectionTypeTCP) {
    return ConnectionType{std::string(value)};
  }
  return Status::Error(std::string(kUnknownConnectionType))
      .WrapAs(std::string(kUnknownConnectionType) + ": " + std::string(value));
}

}  // namespace dmzproxy::utils
