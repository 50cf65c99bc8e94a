// siptranslator.Siptranslator: every method is forwarded to the SIP translator the request names.
#include "internal/app/proto/outer/forwardedService.h"

namespace dmzproxy::outer {

// Exact texts, misspellings included: peers and log readers match on them.
ForwardedService SipTranslatorMethods() {
  return {
      .FullName = "siptranslator.Siptranslator",
      .LoggerName = "grpc-outer-server-siptranslator",
      .LogKind = " SipTranslator",
      .Kind = services::ServiceType::SipTranslator,
      .Texts =
          {
              .NotFoundLog = "siptranslator StartEvent siptranslator not fount: ",
              .NotFound = "siptranslator not found",
              .DialFailedLog = "siptranslatorClient create failed with err: ",
          },
      .Unforwarded = {},
  };
}

}  // namespace dmzproxy::outer
