/*
 * Checks the server over a loopback connection and the script code on its own. The helper sends
 * raw bytes through a generic client, so no message classes are needed. The first test feeds a
 * parsed script into a server and compares both the answers and the recorded calls; the others
 * call the parser and the base64 functions directly.
 */
#include "sandbox/mediaGrpc/mediaGrpc.h"

#include <chrono>
#include <string>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

#include "sandbox/mediaGrpc/script.h"

namespace dmzproxy::sandbox {
namespace {

struct Answered {
  grpc::Status Status;
  std::string Response;
  std::multimap<std::string, std::string> Headers;
  std::multimap<std::string, std::string> Trailers;
};

// Blocks until the call has ended. The 20 s deadline bounds that wait, since it completes the call
// even when no answer comes, and it is the source of the 20000 ms limit checked on DeadlineMs.
Answered call(int port, const std::string& path, const std::string& request,
              const std::vector<std::pair<std::string, std::string>>& metadata = {}) {
  grpc::GenericStub stub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  for (const auto& [k, v] : metadata) {
    context.AddMetadata(k, v);
  }
  grpc::CompletionQueue cq;
  grpc::Slice slice(request);
  grpc::ByteBuffer sent(&slice, 1);
  auto rpc = stub.PrepareUnaryCall(&context, path, sent, &cq);
  rpc->StartCall();
  grpc::ByteBuffer received;
  Answered out;
  rpc->Finish(&received, &out.Status, nullptr);
  void* tag;
  bool ok;
  // Finish is the one operation that posts a tag on this queue, so this event is its completion;
  // the status, the response and the metadata may be read only after it.
  cq.Next(&tag, &ok);
  std::vector<grpc::Slice> slices;
  if (received.Valid() && received.Dump(&slices).ok()) {
    for (const auto& s : slices) {
      out.Response.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
  }
  for (const auto& [k, v] : context.GetServerInitialMetadata()) {
    out.Headers.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  for (const auto& [k, v] : context.GetServerTrailingMetadata()) {
    out.Trailers.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  return out;
}

TEST(MediaGrpcTest, RecordsWhatArrivesAndAnswersFromTheScript) {
  MediaGrpc server({.Threads = 2});
  ASSERT_TRUE(server.Start("127.0.0.1:0").ok());
  auto script = ParseScript(R"({
    "/sfu.Sfu/StartEvent": {"responseBytes": "CgJvaw==", "headers": {"x-media": "h"},
                            "trailers": {"x-trail": "t"}},
    "*": {"code": 5, "message": "no such event", "details": "AAEC"}
  })");
  ASSERT_TRUE(script.ok()) << script.status().message();
  for (auto& [path, answer] : *script) {
    server.SetAnswer(path, answer);
  }
  // Bytes no schema defines: field 999, a varint.
  const std::string request = std::string("\xb8\x3e\x07", 3);

  auto ok = call(server.Port(), "/sfu.Sfu/StartEvent", request, {{"x-cloud", "c"}});
  EXPECT_TRUE(ok.Status.ok()) << ok.Status.error_message();
  EXPECT_EQ(ok.Response, "\x0a\x02ok");
  EXPECT_EQ(ok.Headers.count("x-media"), 1u);
  EXPECT_EQ(ok.Trailers.count("x-trail"), 1u);

  auto failed = call(server.Port(), "/proto.AudioHub/LaunchEvent", "");
  EXPECT_EQ(failed.Status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(failed.Status.error_message(), "no such event");
  EXPECT_EQ(failed.Status.error_details(), std::string("\x00\x01\x02", 3));

  // A call is recorded before it is answered, so both are there already and the timeout is just a
  // bound. The calls ran one after the other, which fixes their order.
  ASSERT_TRUE(server.WaitForCalls(2, std::chrono::seconds(10)));
  auto calls = server.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Path, "/sfu.Sfu/StartEvent");
  EXPECT_EQ(calls[0].Request, request);
  ASSERT_TRUE(calls[0].DeadlineMs.has_value());
  EXPECT_GT(*calls[0].DeadlineMs, 0);
  EXPECT_LE(*calls[0].DeadlineMs, 20000);
  bool sawCustom = false;
  // gRPC adds entries of its own, such as user-agent, so the test searches for the custom one
  // instead of comparing the whole list.
  for (const auto& [k, v] : calls[0].Metadata) {
    sawCustom |= k == "x-cloud" && v == "c";
  }
  EXPECT_TRUE(sawCustom);
  EXPECT_EQ(calls[1].Path, "/proto.AudioHub/LaunchEvent");
  EXPECT_EQ(calls[1].Request, "");
}

TEST(MediaGrpcTest, TypedResponsesAndScriptErrors) {
  // The parser finds types among the compiled schemas, so this also needs the schema of the path
  // to be linked into the test.
  auto script = ParseScript(R"({"/sfu.Sfu/StartEvent": {"response": {}}})");
  ASSERT_TRUE(script.ok()) << script.status().message();

  struct Case {
    const char* text;
    // The whole message is compared. In the third case "5" is a text where code needs an integer;
    // in the fourth "A" is one character where base64 needs a multiple of four.
    const char* error;
  } cases[] = {
      {"[]", "script: not a JSON object"},
      {R"({"*": 1})", "script: the answer of * is not an object"},
      {R"({"*": {"code": "5"}})", "script: unknown or mistyped member code in the answer of *"},
      {R"({"*": {"details": "A"}})", "script: details of *: bad base64"},
      {R"({"/no.Such/Method": {"response": {}}})",
       "script: response of /no.Such/Method: unknown method /no.Such/Method"},
      {R"({"*": {"headers": {"k": 1}}})", "script: headers of * k is not a text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseScript(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.status().message(), c.error);
  }
}

TEST(MediaGrpcTest, Base64RoundTrips) {
  // Lengths 0, 1, 2, 3 and 4 give 0, 2, 1, 0 and 2 padding signs; the last value also holds a zero
  // byte, hence its explicit length.
  for (std::string bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                            std::string("\x00\xff\x10\x80", 4)}) {
    SCOPED_TRACE(bytes.size());
    auto back = FromBase64(Base64(bytes));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, bytes);
  }
}

}  // namespace
}  // namespace dmzproxy::sandbox
