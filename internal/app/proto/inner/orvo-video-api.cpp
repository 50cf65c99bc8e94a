// api_video.Api: 33 of its 35 methods reach the cloud's video-platform API.
#include "internal/app/proto/inner/cloudService.h"

namespace dmzproxy::inner {

// Exact names: the schema's, in its order.
CloudService OrvoVideoApiMethods() {
  // Only GetRecord carries field paths, and its three are plain names without a dot, so they sit
  // directly in the message rather than in a nested one. The two unforwarded methods have close
  // relatives among the forwarded ones: HasAccessToRecord goes to the cloud while
  // HasAccessToChannel does not. GetPlaylistPreview and GetPlaylistPreviewByID are separate
  // methods and need an entry each. A method added to the schema belongs in exactly one of the two
  // lists, at its schema position.
  return {
      .FullName = "api_video.Api",
      .LoggerName = "grpc-api-orvo-video-inner-server",
      .Forwarded =
          {
              {"CreateRecord"},
              {"AddRecordFile"},
              {"UpdateRecordMeta"},
              {"CreatePreview"},
              {"UpdateRecordSize"},
              {"UpdateRecordS3DirPath"},
              {"GetRecord", {"source_enc_key", "source_enc_iv", "hls_enc_key"}},
              {"CreateLogo"},
              {"SetRecordSourceCryptoColumns"},
              {"SetRecordHlsCryptoColumns"},
              {"CreateBanner"},
              {"GetUserIDByToken"},
              {"HasAccessToRecord"},
              {"UpdateSubtitlesS3Path"},
              {"UpdateSubtitlesSummarizationS3Path"},
              {"GetRecordPreview"},
              {"GetChannelLogo"},
              {"GetChannelBanner"},
              {"GetChannel"},
              {"CanUserEditChannel"},
              {"DeleteUploadedPreviewsForRecord"},
              {"DeleteBannerByChannelID"},
              {"DeleteLogoByChannelID"},
              {"GetRecordLinksByEventID"},
              {"GetRecordSprites"},
              {"GetRecordFileByRecordID"},
              {"UpdateRecordFileData"},
              {"GetPlaylistByID"},
              {"DeletePreviewsForPlaylist"},
              {"CreatePlaylistPreview"},
              {"GetPlaylistPreview"},
              {"GetPlaylistPreviewByID"},
              {"GetOrgsStats"},
          },
      .Unforwarded = {"HasAccessToChannel", "GetInstructionsForGateway"},
  };
}

}  // namespace dmzproxy::inner
