// proto.ApiClients: 28 of its 93 methods reach the cloud's client API; GetUserForSIP carries the
// installation's organisation instead of the caller's.
#include <utility>

#include "api_client/api_client.pb.h"
#include "internal/app/proto/inner/cloudService.h"

namespace dmzproxy::inner {

namespace {

// Path of field names that fieldAt walks from a method's response type: event, then pstn in that
// field's message, then PIN in the next. Four methods share it, and it is resolved for each of
// them when the service is built, so a response type without this path makes NewCloudService fail
// with "has no field path event.pstn.PIN" before a call is served. The characters live in a string
// literal, so the views that the descriptions copy stay valid for the whole run.
constexpr std::string_view kEventPIN = "event.pstn.PIN";

}  // namespace

// Exact names: the schema's, in its order.
CloudService CapiMethods(std::string organizationID) {
  // The organisation is always the configured one, also when that is empty (the field is then
  // absent on the wire); every other field, unknown ones included, stays as the caller sent it.
  RequestEdit setOrganization =
      [organizationID = std::move(organizationID)](google::protobuf::Message& request) {
        // The cast is unchecked, so this edit may be attached to GetUserForSIP alone: with another
        // method's request the behaviour would be undefined. The identifier is captured by value,
        // so copies of the edit do not depend on the caller's string. The lambda is not mutable,
        // so a call copies the identifier into the request and leaves the captured one as it was
        // for the next call, and calls on several threads only read it.
        static_cast<proto::GetUserForSIPRequest&>(request).set_organizationid(organizationID);
      };
  // A forwarded entry gives, in order, the method's name, the response fields kept out of its log
  // line, and its request edit. {"GetUserByID"} gives the name alone, so nothing extra is left out
  // and the request bytes go on as received. Left-out fields affect the log line alone; the caller
  // still receives them. To start forwarding a method, move its name from the second list to the
  // first: a name in both is refused as listed twice, a name in neither as not listed. The counts
  // in innerServices_test.cpp, 28 forwarded of 93, must change with it.
  return {
      .FullName = "proto.ApiClients",
      .LoggerName = "grpc-capi-inner-server",
      .Forwarded =
          {
              {"GetEventByID", {kEventPIN}},
              {"GetEventBySipNumber", {kEventPIN}},
              {"GetUserByID"},
              {"GetUserForSIP", {"AccessToken", "RefreshToken"}, std::move(setOrganization)},
              {"GetEventBySlug", {kEventPIN}},
              {"GetEventIDBySipNumber", {kEventPIN}},
              {"GetTicket", {"Ticket"}},
              {"GetTechUser", {"AccessToken", "RefreshToken"}},
              {"IsRequiredAccessCode"},
              {"CheckAccessCode"},
              {"GetAccessCode", {"AccessCode"}},
              {"RecordGetByID", {"record.file_enc_key", "record.file_enc_iv"}},
              {"RecordCreate"},
              {"RecordConvertTaskGetByID", {"task.file_enc_key", "task.file_enc_iv"}},
              {"RecordConvertTaskFetch", {"task.file_enc_key", "task.file_enc_iv"}},
              {"RecordConvertTaskCreate"},
              {"RecordConvertTaskUpdateStatus"},
              {"RecordsCleanExpiredConvertTasks"},
              {"RecordConvertTaskSetS3SourcePath"},
              {"RecordConvertTaskSetRecordEndAt"},
              {"RecordConvertTaskDelete"},
              {"SendRecordLinkToEmail"},
              {"CheckRecordTicket"},
              {"RecordSpeechTaskCreate"},
              {"RecordSpeechTaskUpdate"},
              {"TranslationCreate"},
              {"TranslationEndedSuccessfully"},
              {"TranslationEndedWithError"},
          },
      .Unforwarded =
          {
              "GetEventsByIDs",
              "GetOrganizationsByIDs",
              "GetDomainByID",
              "GetDefaultOrganization",
              "GetOrganizationByID",
              "GetOrganizationDomains",
              "GetOrganizationGroups",
              "GetOrganizationsInGroup",
              "OpenEventSession",
              "CloseEventSession",
              "OpenBreakoutRooms",
              "CloseBreakoutRooms",
              "AddBreakoutRooms",
              "RemoveBreakoutRooms",
              "GetBreakoutRooms",
              "OpenUserSession",
              "SaveSessionParams",
              "CloseUserSession",
              "GetTurnServers",
              "AddAdminToEvent",
              "RemoveAdminFromEvent",
              "CreateTrace",
              "WaitingRoomInEvent",
              "AccessOnlyWithModeratorsInEvent",
              "GetModeratorsByEventID",
              "GetUsersByIDs",
              "GetPolicyParams",
              "GetOrgPolicy",
              "SetOrgPolicy",
              "GetPolicyValue",
              "GetPushTokensByUserID",
              "DeletePushToken",
              "CreateEventForCall",
              "DeleteEvent",
              "GetRootPolicyValue",
              "GetOrganizationIDsByDomainNames",
              "CheckOnPremResources",
              "SearchContacts",
              "RemoveWebinarSpeakersFromEvent",
              "CreateEvent",
              "CreateEventV2",
              "GetUsersSessions",
              "GetEventSessions",
              "GetEventParams",
              "UpdateEventParams",
              "Feedback",
              "GetChatFileDownloadPolicy",
              "GetOrganizationByDomainIDs",
              "GetDLPSettings",
              "RecordsFetch",
              "TranslationGetByID",
              "GetUsers",
              "GetUsersByEmails",
              "GetUsersByOrgID",
              "CreateUser",
              "UpdateUser",
              "CreateInvite",
              "GetInvite",
              "DeleteInvite",
              "CreatePredefinedPhoneNumbers",
              "GetPredefinedPhoneNumbers",
              "DeletePredefinedPhoneNumbers",
              "CreatePhoneCallSession",
              "SavePhoneCallSessionStatus",
              "ReportCallsToPhone",
          },
  };
}

}  // namespace dmzproxy::inner
