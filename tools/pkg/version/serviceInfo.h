#pragma once

// ServiceInfo: a media server's answer to the service-information request, and its decoding.
// The answer is one JSON value, decoded as a whole:
//   {"stand":"prod","version":{"Major":5,"Minor":1,"Patch":0},"rawVersion":"5.1.0"}
// Keys match without regard to letter case, unknown keys are ignored, a null member leaves its
// field empty and the body null alone gives an empty record. Anything else fails. Value types.

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/utils/status.h"

namespace dmzproxy::version {

struct Version {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  bool operator==(const Version&) const = default;
};

struct ServiceInfo {
  std::string Stand;
  version::Version Version;
  std::string RawVersion;  // the only field the fleet keeps
  bool operator==(const ServiceInfo&) const = default;
};

// Decodes `body` as one JSON value into a ServiceInfo. Fails, with the decoder's message, on
// an empty body, text that is not exactly one JSON value, a value other than an object or null,
// a member of the wrong type ("version" not an object, a "Major" that is a fraction or does not
// fit 64 bits, ...) or a string that is not valid UTF-8.
Result<ServiceInfo> DecodeServiceInfo(std::string_view body);

}  // namespace dmzproxy::version
