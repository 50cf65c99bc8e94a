// mediacontroller.mediacontroller: 22 of its 63 methods reach the cloud's media controller.
#include "internal/app/proto/inner/cloudService.h"

namespace dmzproxy::inner {

// Exact names: the schema's, in its order.
CloudService MkMethods() {
  // Each Forwarded entry begins with a method name, and GetTechTurnsSFUOfferer alone adds a field
  // path, IceServers.credential, whose dot leads from one field into the one under it. The split
  // follows single names, not families, so near matches land on opposite sides:
  // RestartDeadAudiohub is forwarded and RestartDeadSFU is not, GetTechTurnsSFUOfferer is and
  // GetTechTurnForSFU is not. To change how a method is treated, move its name from one list to
  // the other, keeping schema order. NewGRPCInnerServer logs a failed registration as Fatal, so a
  // name that fails the schema check stops the start-up rather than a single call.
  return {
      .FullName = "mediacontroller.mediacontroller",
      .LoggerName = "grpc-mk-inner-server",
      .Forwarded =
          {
              {"RestartDeadAudiohub"},
              {"GetTechTurnsSFUOfferer", {"IceServers.credential"}},
              {"UserMediaConnected"},
              {"AddOutputSipTranslator"},
              {"RemoveOutputSipTranslator"},
              {"RequestKeyFrameSipTranslator"},
              {"SetBitrateSipTranslator"},
              {"SetVideoOutputParamsSipTranslator"},
              {"SetOutputLiveSipTranslator"},
              {"StartCall"},
              {"CancelCall"},
              {"AddVideoOutputTransServer"},
              {"RemoveOutputTransServer"},
              {"RequestKeyFrameTransServer"},
              {"SetBitrateTransServer"},
              {"SetVideoOutputParamsTransServer"},
              {"SetOutputLiveTransServer"},
              {"ChangeNoiseSuppressionStateSFU"},
              {"ConnectToAnotherSFU"},
              {"ConnectAnotherAudiohub"},
              {"StartSpeechRecord"},
              {"StopSpeechRecord"},
          },
      .Unforwarded =
          {
              "StopEventExternal",
              "EventEnded",
              "GetEventInfo",
              "GetEventServers",
              "RestartDeadSFU",
              "CheckEventExist",
              "SetEventLiveSFU",
              "GetUserDetailInfo",
              "GetTurnServersForUser",
              "GetTechTurnForSFU",
              "JoinUser",
              "SetEventLive",
              "FindSpeakersBySearchString",
              "UpdatePhoneCallStatus",
              "GetEventCountSpeakers",
              "JoinUserOnHold",
              "StartRecordToFileRecorder",
              "StopRecordToFileRecorder",
              "SetRecordLiveRecorder",
              "StartTranslationRecorder",
              "StopTranslationRecorder",
              "SetTranslationLiveRecorder",
              "ReceiveOfferSFU",
              "ChangeMicStateSFU",
              "ChangeVideoStateSFU",
              "ChangeContentStateSFU",
              "GetVideoFromUserSFU",
              "GetContentFromUserSFU",
              "StopVideoFromUserSFU",
              "StopEventSFU",
              "StopUserSFU",
              "AddIceCandidatesSFU",
              "ChangeConferenceStateSFU",
              "ChangeVideoQualitySFU",
              "ChangeScreenSharingQualitySFU",
              "ChangeTileModeSFU",
              "ChangeInputClientVideoQualitySFU",
              "StartRecordAudioToFileAudiohub",
              "StopRecordAudioToFileAudiohub",
              "SetRecordAudioLiveAudiohub",
              "SupportedFeatures",
          },
  };
}

}  // namespace dmzproxy::inner
