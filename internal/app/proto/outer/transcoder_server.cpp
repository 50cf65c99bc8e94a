// transcoder_server.TranscoderServer: every method is forwarded to the transcoder the request
// names.
#include "internal/app/proto/outer/forwardedService.h"

namespace dmzproxy::outer {

// Exact texts, misspellings included: peers and log readers match on them.
ForwardedService TranscoderServerMethods() {
  return {
      .FullName = "transcoder_server.TranscoderServer",
      .LoggerName = "grpc-outer-server-transcoder",
      .LogKind = " Transcoder",
      .Kind = services::ServiceType::SipTranscoder,
      .Texts =
          {
              .NotFoundLog = "transcoder StartEvent transcoder not fount: ",
              .NotFound = "transcoder not found",
              .DialFailedLog = "transcoderClient create failed with err: ",
          },
      .Unforwarded = {},
  };
}

}  // namespace dmzproxy::outer
