/*
 * Compares texts and decoding results with exact expectations on gatewaytest messages, so a change
 * in field order, spacing or escaping fails a test. The tables name their running row through
 * SCOPED_TRACE. Raw inputs are protobuf wire format, where a tag is the field number times 8 plus
 * the wire type.
 */
#include "pkg/gateway/textForm.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "gatewaytest.pb.h"

namespace dmzproxy::gateway {
namespace {

// Matches full names, so a field called "token" or "secret" in another message is not selected.
bool credential(const google::protobuf::FieldDescriptor& f) {
  return f.full_name() == "gatewaytest.EchoRequest.token" ||
         f.full_name() == "gatewaytest.Note.secret";
}

TEST(TextFormTest, OneLineInDeclarationOrderWithoutCredentials) {
  gatewaytest::EchoRequest r;
  r.set_count(3);  // number 1, declared second
  // The last two bytes are one Cyrillic letter in UTF-8, which must stay readable while the line
  // end and the quotes are escaped.
  r.set_text("a\nb \"q\" \xd0\x96");
  r.mutable_note()->set_text("n");
  r.mutable_note()->set_secret("s1");
  // This note holds nothing but a secret: filtered, it still prints as "notes { }", since the
  // element stays and only its field goes.
  r.add_notes()->set_secret("s2");
  r.add_notes()->set_text("m");
  // The length is given because a literal taken as a C string would end at its zero byte.
  r.set_blob(std::string("\x00\x01", 2));
  r.set_token("tok");
  (*r.mutable_labels())["k"].set_secret("s3");
  struct Case {
    std::string name;
    FieldFilter filter;
    std::string want;
  };
  // The secrets sit in a single message, a repeated one and a map value, so each way down the
  // recursion is covered.
  const Case cases[] = {
      {"credentials left out", credential,
       "text: \"a\\nb \\\"q\\\" \xd0\x96\" count: 3 note { text: \"n\" } notes { } notes { text: "
       "\"m\" } blob: \"\\000\\001\" labels { key: \"k\" value { } }"},
      {"no filter",
       {},
       "text: \"a\\nb \\\"q\\\" \xd0\x96\" count: 3 note { text: \"n\" secret: \"s1\" } notes { "
       "secret: \"s2\" } notes { text: \"m\" } blob: \"\\000\\001\" token: \"tok\" labels { key: "
       "\"k\" value { secret: \"s3\" } }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = TextForm(r, c.filter);
    EXPECT_EQ(text, c.want);
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
  // The message itself keeps its credentials.
  EXPECT_EQ(r.token(), "tok");
  EXPECT_EQ(r.note().secret(), "s1");
}

TEST(TextFormTest, EmptyAndUnknownFields) {
  gatewaytest::EchoResponse empty;
  EXPECT_EQ(TextForm(empty, credential), "");
  gatewaytest::EchoResponse withUnknown;
  // 08 02 is field 1 with value 2. 98 06 is the varint 24 + 6 * 128 = 792 = 99 * 8, so field 99 as
  // a varint, and 07 is its value.
  ASSERT_TRUE(withUnknown.ParseFromString(std::string("\x08\x02\x98\x06\x07", 5)));
  EXPECT_EQ(TextForm(withUnknown, credential), "count: 2 99: 7");
}

TEST(TextFormTest, ErrorText) {
  EXPECT_EQ(ErrorText(grpc::Status::OK), "<nil>");
  EXPECT_EQ(ErrorText(grpc::Status(grpc::StatusCode::NOT_FOUND, "no ticket")),
            "rpc error: code = NotFound desc = no ticket");
  // An empty message leaves the space after "desc =" in place.
  EXPECT_EQ(ErrorText(grpc::Status(grpc::StatusCode::UNAVAILABLE, "")),
            "rpc error: code = Unavailable desc = ");
  // gRPC's codes end at 16, so 17 and 20 check the form for numbers without a name.
  const std::pair<int, std::string> names[] = {
      {1, "Canceled"},         {2, "Unknown"},           {3, "InvalidArgument"},
      {4, "DeadlineExceeded"}, {5, "NotFound"},          {6, "AlreadyExists"},
      {7, "PermissionDenied"}, {8, "ResourceExhausted"}, {9, "FailedPrecondition"},
      {10, "Aborted"},         {11, "OutOfRange"},       {12, "Unimplemented"},
      {13, "Internal"},        {14, "Unavailable"},      {15, "DataLoss"},
      {16, "Unauthenticated"}, {17, "Code(17)"},         {20, "Code(20)"},
  };
  for (const auto& [code, name] : names) {
    SCOPED_TRACE(code);
    EXPECT_EQ(ErrorText(grpc::Status(static_cast<grpc::StatusCode>(code), "m")),
              "rpc error: code = " + name + " desc = m");
  }
}

TEST(TextFormTest, LogTextLeavesOutTheGivenFieldsToo) {
  gatewaytest::EchoResponse response;
  response.set_text("done");
  response.set_count(2);
  const FieldFilter count = [](const google::protobuf::FieldDescriptor& f) {
    return f.name() == "count";
  };
  EXPECT_EQ(LogText(&response), "text: \"done\" count: 2");
  EXPECT_EQ(LogText(&response, count), "text: \"done\"");
  // A message with nothing set gives the empty text; "<nil>" is for a null pointer only.
  EXPECT_EQ(LogText(&gatewaytest::EchoResponse::default_instance(), count), "");
  EXPECT_EQ(LogText(nullptr), "<nil>");
  EXPECT_EQ(LogText(nullptr, count), "<nil>");
}

TEST(TextFormTest, Decode) {
  gatewaytest::EchoRequest proto;
  struct Case {
    std::string name, bytes;
    bool ok;
  };
  // 1a is 3 * 8 + 2, field 3 with a length before its bytes. "truncated" promises 5 bytes and
  // brings 1; in "bad tag" each byte says that another follows, so the tag never ends.
  const Case cases[] = {
      {"empty", "", true},
      {"fields", std::string("\x08\x05\x1a\x01x", 5), true},
      {"truncated", std::string("\x1a\x05x", 3), false},
      {"bad tag", std::string("\xff\xff\xff", 3), false},
      {"invalid utf-8 in a text", std::string("\x1a\x01\xff", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Slice slice(c.bytes);
    grpc::ByteBuffer buffer(&slice, 1);
    auto decoded = Decode(proto, buffer);
    // Stops the test on a mismatch, before the value of a failed result or the error of a good one
    // is read.
    ASSERT_EQ(decoded.ok(), c.ok);
    if (c.ok) {
      // Getting the same bytes back shows that no field was lost; it works because the input has
      // its fields in number order.
      EXPECT_EQ((*decoded)->SerializeAsString(), c.bytes);
    } else {
      EXPECT_EQ(decoded.status().message(), "proto: cannot parse invalid wire-format data");
    }
  }
}

}  // namespace
}  // namespace dmzproxy::gateway
