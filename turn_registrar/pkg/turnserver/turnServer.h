#pragma once

// TurnServer: one TURN server entry of a TURN service's metadata, and its byte-exact JSON.
//
// Marshal writes compact JSON, keys in this order, no blanks:
//   {"addresses":"a\u003cb","organization":"","authSecret":"","isOnCloud":false,
//    "isTechnical":false,"isInnerUse":false,"logicalDatacenter":"","onlyForIPMasks":null}
// OnlyForIPMasks is null when absent and [] when given empty. Strings use JsonString below.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dmzproxy::turnserver {

struct TurnServer {
  std::string Addresses;
  std::string Organization;
  std::string AuthSecret;  // the TURN shared secret: never log it
  bool IsOnCloud = false;
  bool IsTechnical = false;
  bool IsInnerUse = false;
  std::string LogicalDatacenter;
  // nullopt: absent or null in the configuration (JSON null); an empty vector: JSON [].
  std::optional<std::vector<std::string>> OnlyForIPMasks;

  bool operator==(const TurnServer&) const = default;

  std::string Marshal() const;
};

// Appends `text` to `out` as a JSON string (with its quotes), escaped as the wire needs it:
// '"' and '\\' with a backslash; \b \f \n \r \t; other bytes below 0x20 as \u00xx (lower-case
// hex); '<' '>' '&' as \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 \u2029; every byte that
// is not part of valid UTF-8 as \ufffd; everything else unchanged.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace dmzproxy::turnserver
