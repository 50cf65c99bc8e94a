// sipserver.Sipserver: every method is forwarded to the SIP server the request names.
#include "internal/app/proto/outer/forwardedService.h"

namespace dmzproxy::outer {

// Exact texts, misspellings included: peers and log readers match on them.
ForwardedService SipServerMethods() {
  return {
      .FullName = "sipserver.Sipserver",
      .LoggerName = "grpc-outer-server-sipserver",
      .LogKind = "",
      .Kind = services::ServiceType::SipServer,
      .Texts =
          {
              .NotFoundLog = "sip StartEvent sip not fount: ",
              .NotFound = "sipserver not found",
              .DialFailedLog = "sipserverClient create failed with err: ",
          },
      .Unforwarded = {},
  };
}

}  // namespace dmzproxy::outer
