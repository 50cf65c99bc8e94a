// recorder.Recorder: every method is forwarded to the recorder the request names.
#include "internal/app/proto/outer/forwardedService.h"

namespace dmzproxy::outer {

// Exact texts, misspellings included: peers and log readers match on them.
ForwardedService RecorderMethods() {
  return {
      .FullName = "recorder.Recorder",
      .LoggerName = "grpc-outer-server",
      .LogKind = "",
      .Kind = services::ServiceType::Recorder,
      .Texts =
          {
              .NotFoundLog = "recorderService not found: ",
              .NotFound = "recorderService not found",
              .DialFailedLog = "recorderClient create failed with err: ",
          },
      .Unforwarded = {},
  };
}

}  // namespace dmzproxy::outer
