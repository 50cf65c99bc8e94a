/*
 * Decides whether a protobuf field holds a credential by looking up its full name in one fixed
 * set. IsCredentialField reads the name from the field's descriptor and asks CredentialFields for
 * the set, so both share one list. Matching is exact, case included, so a renamed field, message
 * or package no longer matches until its entry here changes too.
 */
#include "proto/credentialFields.h"

#include <google/protobuf/descriptor.h>

namespace dmzproxy::schema {

const std::unordered_set<std::string>& CredentialFields() {
  // Built on the first call; the language makes concurrent first callers wait for that one
  // construction. The set is const afterwards, so readers need no lock.
  static const std::unordered_set<std::string> fields = {
      // Access and refresh tokens.
      "proto.AuthResponse.AccessToken",
      "proto.AuthResponse.RefreshToken",
      "st_users_service.JWTToken.AccessToken",
      "st_users_service.JWTToken.RefreshToken",
      "api_video.GetUserIDByTokenRequest.token",
      // Tickets.
      "proto.TicketResponse.Ticket",
      "proto.CheckRecordTicketRequest.TicketID",
      // Access codes.
      "proto.CheckAccessCodeRequest.AccessCode",
      "proto.AccessCodeResponse.AccessCode",
      // Dial-in PINs.
      "proto.PSTN.PIN",
      // Encryption keys and initialisation vectors of records.
      "proto.Record.file_enc_key",
      "proto.Record.file_enc_iv",
      "proto.RecordCreateRequest.file_enc_key",
      "proto.RecordCreateRequest.file_enc_iv",
      "proto.Task.file_enc_key",
      "proto.Task.file_enc_iv",
      "proto.RecordConvertTaskSetS3SourcePathRequest.file_enc_key",
      "proto.RecordConvertTaskSetS3SourcePathRequest.file_enc_iv",
      "api_video.GetRecordResponse.source_enc_key",
      "api_video.GetRecordResponse.source_enc_iv",
      "api_video.GetRecordResponse.hls_enc_key",
      "api_video.SetRecordSourceCryptoColumnsRequest.source_enc_key",
      "api_video.SetRecordSourceCryptoColumnsRequest.source_enc_iv",
      "api_video.SetRecordHlsCryptoColumnsRequest.hls_enc_key",
      // TURN and ICE server credentials.
      "proto.TurnServers.credential",
      "proto.IceServers.credential",
      "sfu.IceServers.credential",
      "signalling.Turnservers.credential",
      "mediacontroller.TurnServers.credential",
      // Stream keys.
      "recorder.StartTranslationRequest.StreamKey",
      // Push tokens.
      "proto.PushToken.token",
      "proto.DeletePushTokenRequest.token",
      // Password hashes.
      "st_users_service.UserParam.PasswordHash",
      "st_users_service.RegistrationParam.PasswordHash",
  };
  return fields;
}

bool IsCredentialField(const google::protobuf::FieldDescriptor& field) {
  // The full name carries package and message, so "proto.TurnServers.credential" gives 1 and true,
  // while "proto.TurnServers.username" gives 0 and false.
  return CredentialFields().count(field.full_name()) != 0;
}

}  // namespace dmzproxy::schema
