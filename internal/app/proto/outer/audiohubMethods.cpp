// proto.AudioHub: forwarded to the audio hub the request names, but for eight methods that answer
// Unimplemented.
#include "internal/app/proto/outer/forwardedService.h"

namespace dmzproxy::outer {

// Exact texts, misspellings included: peers and log readers match on them.
ForwardedService AudiohubMethods() {
  return {
      .FullName = "proto.AudioHub",
      .LoggerName = "grpc-outer-server",
      .LogKind = "",
      .Kind = services::ServiceType::AudioHub,
      .Texts =
          {
              .NotFoundLog = "audiohubService not found: ",
              .NotFound = "audiohubService not found",
              .DialFailedLog = "audiohubClient create failed with err: ",
          },
      .Unforwarded = {"AttachSpeaker", "DetachSpeaker", "GetActiveVoiceDetect", "SetMicState",
                      "SetNoiseSuppressionState", "AddTrack", "ConnectSFUPC", "ConnectSFUDirect"},
  };
}

}  // namespace dmzproxy::outer
