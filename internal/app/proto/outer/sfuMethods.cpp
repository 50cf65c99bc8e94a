// sfu.Sfu: every method is forwarded to the SFU the request names.
#include "internal/app/proto/outer/forwardedService.h"

namespace dmzproxy::outer {

// Exact texts, misspellings included: peers and log readers match on them.
ForwardedService SfuMethods() {
  return {
      .FullName = "sfu.Sfu",
      .LoggerName = "grpc-outer-server",
      .LogKind = "",
      .Kind = services::ServiceType::Sfu,
      .Texts =
          {
              .NotFoundLog = "sfu StartEvent sfu not found: ",
              .NotFound = "sfu service not found",
              .DialFailedLog = "sfu StartEvent sfu client create failed with err: ",
          },
      .Unforwarded = {},
  };
}

}  // namespace dmzproxy::outer
