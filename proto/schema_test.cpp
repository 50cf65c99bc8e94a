/*
 * Checks the compiled protobuf schemas in two ways. The first test looks services up by name in
 * the generated descriptor pool and compares their method counts; the second serializes messages,
 * parses them back and checks that nested messages, map entries and the chosen oneof member come
 * through.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>

#include "api_client/api_client.pb.h"
#include "audit_service/audit.pb.h"

namespace dmzproxy::schema {
namespace {

namespace pb = google::protobuf;

// The services that the proxy serves or calls, with their method counts.
TEST(SchemaTest, ServicesHaveTheirMethods) {
  const struct {
    const char* service;
    int methods;
  } cases[] = {
      {"dmz_receiver.ProxyReceiver", 2},
      {"dmz_proxy.DmzProxyOuter", 1},
      {"dmz_proxy.DmzProxyInner", 1},
      {"sfu.Sfu", 23},
      {"proto.AudioHub", 20},
      {"recorder.Recorder", 6},
      {"sipserver.Sipserver", 3},
      {"siptranslator.Siptranslator", 7},
      {"transcoder_server.TranscoderServer", 7},
      {"proto.ApiClients", 93},
      {"mediacontroller.mediacontroller", 63},
      {"api_video.Api", 35},
      {"orvo_video_task_service.Task", 23},
      {"st_audit_service.AuditService", 5},
      {"st_users_service.TechAuthentication", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    const pb::ServiceDescriptor* service =
        pb::DescriptorPool::generated_pool()->FindServiceByName(c.service);
    // A missing service ends the whole test here, before the null pointer is used; a wrong count
    // below only records a failure and the loop goes on.
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->method_count(), c.methods);
  }
}

TEST(SchemaTest, NestedMapAndOneofSurviveRoundTrip) {
  // Nested types and a map, with fields declared out of number order.
  st_audit_service::Record record;
  record.set_recordid(7);
  record.mutable_user()->set_userorgid("org-1");
  record.mutable_user()->add_userroles("admin");
  record.mutable_affecteduser()->set_id("user-2");
  (*record.mutable_headers())["x-trace"] = "abc";
  (*record.mutable_headers())["x-empty"] = "";
  std::string wire;
  ASSERT_TRUE(record.SerializeToString(&wire));
  st_audit_service::Record decoded;
  ASSERT_TRUE(decoded.ParseFromString(wire));
  // Compares fields rather than bytes, because the order of map entries on the wire is not fixed.
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(record, decoded)) << decoded.ShortDebugString();
  // The entry with the empty value must survive as well, hence two.
  EXPECT_EQ(decoded.headers().size(), 2u);
  EXPECT_EQ(decoded.user().userroles(0), "admin");

  // A oneof: the explicit null is written, and setting the other member replaces it.
  proto::NullableTS end;
  end.set_null(pb::NULL_VALUE);
  ASSERT_TRUE(end.SerializeToString(&wire));
  // Byte 0x08 is field 1 with wire type 0 (1 << 3 | 0), and 0x00 is the null value. The length 2
  // is needed because the literal would otherwise end at its zero byte.
  EXPECT_EQ(wire, std::string("\x08\x00", 2));
  proto::UserSession session;
  *session.mutable_end_at() = end;
  ASSERT_TRUE(session.SerializeToString(&wire));
  proto::UserSession decodedSession;
  ASSERT_TRUE(decodedSession.ParseFromString(wire));
  ASSERT_TRUE(decodedSession.has_end_at());
  EXPECT_EQ(decodedSession.end_at().kind_case(), proto::NullableTS::kNull);
  // Asking for the mutable other member is enough to switch the oneof: it clears the null before
  // the seconds are set.
  decodedSession.mutable_end_at()->mutable_data()->set_seconds(5);
  EXPECT_EQ(decodedSession.end_at().kind_case(), proto::NullableTS::kData);
  EXPECT_EQ(decodedSession.end_at().data().seconds(), 5);
}

}  // namespace
}  // namespace dmzproxy::schema
