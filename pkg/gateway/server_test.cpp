/*
 * Runs a gateway on real connections and checks what the caller, the upstream peer, the chain
 * links and the metrics counters each see of the same call. Most tests send serialized bytes with
 * CallRaw, so requests that do not decode or carry unknown fields reach the server as written;
 * afterwards they read the records behind Links(), Peer() and Forwards(). The request text picks
 * the behaviour of Say, for example "fail", "down", "stall" or "throw". Counters are compared as
 * differences around a call, so counts left by earlier calls do not matter. The tests outside the
 * fixture build gateways or servers of their own, for start-up, shutdown, threads, TLS and
 * departed callers.
 */
#include "pkg/gateway/server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <gtest/gtest.h>

#include "gatewaytest.grpc.pb.h"
#include "gatewaytest.pb.h"
#include "pkg/gateway/limits.h"
#include "pkg/gateway/replyBudget.h"
#include "pkg/gateway/testHarness.h"
#include "pkg/metrics/grpcServerMetrics.h"

namespace dmzproxy::gateway {
namespace {

using testing::CallRaw;
using testing::CountsAfter;
using testing::CountsOf;
using testing::EchoGateway;

// Returns wire bytes rather than a message, because CallRaw and the generic stub take the payload
// already encoded.
std::string request(const std::string& text, int count = 0) {
  gatewaytest::EchoRequest r;
  r.set_text(text);
  r.set_count(count);
  return r.SerializeAsString();
}

// A clock that advances 1000 ns at every reading.
std::function<int64_t()> steppingClock() {
  // Held by shared_ptr so that copies of the returned function advance one common clock, and
  // atomic so that readings from different threads each get their own value.
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  // fetch_add returns the value before the addition, so adding 1000 again gives the new time: the
  // first reading is 1000, the second 2000.
  return [now] { return now->fetch_add(1000) + 1000; };
}

// The framework builds a new fixture for each test, so the gateway's records start empty and a
// check such as calls.size() == 1 counts only calls made by that test.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest()
      : gateway({RequestMetrics(), RequestTime(steppingClock()), MetadataPropagation()},
                {RequestMetrics()}),
        channel(gateway.NewChannel()) {}

  EchoGateway gateway;
  // Declared after gateway because members are initialized in declaration order and the channel is
  // made from the gateway. It is also released before the gateway is destroyed.
  std::shared_ptr<grpc::Channel> channel;
};

// Dispatch and decoding answers, and which calls reach the chain and the counters.
TEST_F(ServerTest, DispatchAnswersWithExactTextsInOrder) {
  struct Case {
    std::string path;
    std::string bytes;
    grpc::StatusCode code;
    std::string message;
    // False for calls answered by dispatch or decoding alone: they must leave no link events, no
    // started count and no timing header.
    bool reachesChain;
  };
  // Each byte has the varint continuation bit set, so the first field tag never ends and the
  // parser has to give up.
  const std::string unparsable("\xff\xff\xff", 3);
  // Names match case-sensitively: "say" is an unknown method and "gatewaytest.echo" an unknown
  // service. Quiet exists in the table but has no handler, so it passes the chain before it is
  // refused, unlike Nope.
  const Case cases[] = {
      {"/gatewaytest.Nope/Say", request("x"), grpc::StatusCode::UNIMPLEMENTED,
       "unknown service gatewaytest.Nope", false},
      {"/gatewaytest.Elsewhere/Say", request("x"), grpc::StatusCode::UNIMPLEMENTED,
       "unknown service gatewaytest.Elsewhere", false},
      {"/gatewaytest.Echo/say", request("x"), grpc::StatusCode::UNIMPLEMENTED,
       "unknown method say for service gatewaytest.Echo", false},
      {"/gatewaytest.echo/Say", request("x"), grpc::StatusCode::UNIMPLEMENTED,
       "unknown service gatewaytest.echo", false},
      {"/gatewaytest.Echo/Nope", request("x"), grpc::StatusCode::UNIMPLEMENTED,
       "unknown method Nope for service gatewaytest.Echo", false},
      {"/gatewaytest.Echo/Say", unparsable, grpc::StatusCode::INTERNAL,
       "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data", false},
      // The name of the method, not of its request type.
      {"/gatewaytest.Echo/Quiet", "", grpc::StatusCode::UNIMPLEMENTED,
       "method Quiet not implemented", true},
      {"/gatewaytest.Echo/SayAgain", "", grpc::StatusCode::OK, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.message);
    // For "/gatewaytest.Echo/Say" the last slash is at 17, so 16 characters from position 1 give
    // "gatewaytest.Echo", and the text from position 18 gives "Say".
    std::string service = c.path.substr(1, c.path.rfind('/') - 1);
    std::string method = c.path.substr(c.path.rfind('/') + 1);
    // A lambda, so that the readings before and after the call surely use the same labels.
    auto counted = [&] {
      return CountsOf("unary", service, method, metrics::CodeName(c.code)).Started;
    };
    double before = counted();
    auto result = CallRaw(channel, c.path, c.bytes);
    EXPECT_EQ(result.Status.error_code(), c.code);
    EXPECT_EQ(result.Status.error_message(), c.message);
    // Taking the events also empties the record; otherwise the last case would find the two events
    // of the Quiet call in front of its own.
    auto events = gateway.Links().Take();
    if (c.reachesChain) {
      // The link event carries the numeric code: "after /gatewaytest.Echo/Quiet 12" for the
      // unimplemented method and a final 0 for SayAgain.
      EXPECT_EQ(events, (std::vector<std::string>{
                            "before " + c.path, "after " + c.path + " " + std::to_string(c.code)}));
      EXPECT_EQ(counted(), before + 1);
    } else {
      EXPECT_TRUE(events.empty());
      EXPECT_EQ(counted(), before);
      // The timing header comes from a chain link, so its absence is a second sign, visible to the
      // caller, that the chain did not run.
      EXPECT_EQ(result.Headers.count("ishybridmetricsenabled"), 0u);
    }
  }
  gatewaytest::EchoResponse empty;
  ASSERT_TRUE(empty.ParseFromString(CallRaw(channel, "/gatewaytest.Echo/SayAgain", "").Bytes));
  EXPECT_EQ(empty.text(), "own ");  // zero bytes are a valid, empty request
}

TEST_F(ServerTest, RequestOverReceiveLimitIsRefusedBeforeTheChain) {
  double before = CountsOf("unary", "gatewaytest.Echo", "Say", "OK").Started;
  gatewaytest::EchoRequest big;
  // The blob alone is 4 * 1024 * 1024 + 1 = 4194305 bytes, and its tag and length come on top, so
  // the message exceeds 4 MiB.
  big.set_blob(std::string(4 * 1024 * 1024 + 1, 'x'));
  auto result = CallRaw(channel, "/gatewaytest.Echo/Say", big.SerializeAsString());
  EXPECT_EQ(result.Status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_TRUE(gateway.Links().Take().empty());
  EXPECT_EQ(CountsOf("unary", "gatewaytest.Echo", "Say", "OK").Started, before);
  // The peer has no record either, so the oversized request was not forwarded before it was
  // refused.
  EXPECT_TRUE(gateway.Peer().Calls().empty());
}

TEST_F(ServerTest, CountsUnaryAndServerStreamingCalls) {
  struct Case {
    std::string name;
    std::string type, method, code;
    std::function<void()> call;
    // Differences, not totals. A request that does not decode gives {1, 0, 0, 1}: started and
    // handled, but not received. A call that fails before any reply gives {1, 1, 0, 1}.
    testing::Counts delta;  // started, received, sent, handled
  };
  // Builds a closure and runs nothing yet. The table is filled first, and each call has to happen
  // later, between the two counter readings of its case.
  auto streamCall = [this](const std::string& method, const std::string& bytes, int wantMessages,
                           grpc::StatusCode wantCode) {
    // Copies method and bytes, because the arguments are temporaries that are gone by the time the
    // loop runs the closure.
    return [=, this] {
      grpc::ClientContext context;
      grpc::GenericStub generic(channel);
      // The generic stub sends the bytes as they stand, also undecodable ones.
      grpc::CompletionQueue cq;
      auto call = generic.PrepareCall(&context, "/gatewaytest.Echo/" + method, &cq);
      void* tag;
      bool ok;
      call->StartCall(reinterpret_cast<void*>(1));
      // Only one operation is pending at a time, so each Next returns the event of the operation
      // just started and the tag values need no comparison.
      cq.Next(&tag, &ok);
      grpc::Slice slice(bytes);
      grpc::ByteBuffer out(&slice, 1);
      // WriteLast sends the message and closes the sending side together, which is how a
      // server-streaming call delivers its single request.
      call->WriteLast(out, grpc::WriteOptions(), reinterpret_cast<void*>(2));
      cq.Next(&tag, &ok);
      int got = 0;
      for (;;) {
        grpc::ByteBuffer in;
        call->Read(&in, reinterpret_cast<void*>(3));
        cq.Next(&tag, &ok);
        // A failed read means that no more messages come, not that the call failed; only Finish
        // tells the outcome.
        if (!ok) {
          break;
        }
        ++got;
      }
      grpc::Status status;
      call->Finish(&status, reinterpret_cast<void*>(4));
      cq.Next(&tag, &ok);
      EXPECT_EQ(got, wantMessages);
      EXPECT_EQ(status.error_code(), wantCode) << status.error_message();
      // Length 3 identifies the undecodable payload. The decodable ones are longer: "w" with a
      // count takes at least 5 bytes and "fail" at least 6.
      if (bytes.size() == 3) {
        EXPECT_EQ(status.error_message(),
                  "grpc: failed to unmarshal the received message: proto: cannot parse invalid "
                  "wire-format data");
      }
      // Limited to requests that decode, because the decoding error wins: WatchQuietly with bad
      // bytes answers Internal, not Unimplemented.
      if (method == "WatchQuietly" && bytes.size() != 3) {
        EXPECT_EQ(status.error_message(), "method WatchQuietly not implemented");
      }
      // A completion queue must be shut down and then drained until Next returns false before it
      // may be destroyed.
      cq.Shutdown();
      while (cq.Next(&tag, &ok)) {
      }
    };
  };
  auto unaryCall = [this](const std::string& method, const std::string& bytes) {
    // The result is dropped because this test looks only at the counters; other tests check the
    // answers of the same requests.
    return [=, this] { (void)CallRaw(channel, "/gatewaytest.Echo/" + method, bytes); };
  };
  const Case cases[] = {
      {"unary success",
       "unary",
       "SayAgain",
       "OK",
       unaryCall("SayAgain", request("a")),
       {1, 1, 1, 1}},
      {"unary failure",
       "unary",
       "Say",
       "NotFound",
       unaryCall("Say", request("fail")),
       {1, 1, 0, 1}},
      {"unary peer down",
       "unary",
       "Say",
       "Unavailable",
       unaryCall("Say", request("down")),
       {1, 1, 0, 1}},
      {"unary unimplemented",
       "unary",
       "Quiet",
       "Unimplemented",
       unaryCall("Quiet", ""),
       {1, 1, 0, 1}},
      {"stream of three",
       "server_stream",
       "Watch",
       "OK",
       streamCall("Watch", request("w", 3), 3, grpc::StatusCode::OK),
       {1, 1, 3, 1}},
      {"stream failure",
       "server_stream",
       "Watch",
       "Aborted",
       streamCall("Watch", request("fail"), 0, grpc::StatusCode::ABORTED),
       {1, 1, 0, 1}},
      {"stream undecodable",
       "server_stream",
       "Watch",
       "Internal",
       streamCall("Watch", std::string("\xff\xff\xff", 3), 0, grpc::StatusCode::INTERNAL),
       {1, 0, 0, 1}},
      {"stream unimplemented",
       "server_stream",
       "WatchQuietly",
       "Unimplemented",
       streamCall("WatchQuietly", request("w", 3), 0, grpc::StatusCode::UNIMPLEMENTED),
       {1, 1, 0, 1}},
      {"stream unimplemented, undecodable",
       "server_stream",
       "WatchQuietly",
       "Internal",
       streamCall("WatchQuietly", std::string("\xff\xff\xff", 3), 0, grpc::StatusCode::INTERNAL),
       {1, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew for each case, since several cases share a method, such as "fail" and "down" on
    // Say.
    auto before = CountsOf(c.type, "gatewaytest.Echo", c.method, c.code);
    c.call();
    // Passes the earlier counts and the expected rise of Handled along, so the reading is taken
    // relative to this call's end.
    auto after = CountsAfter(c.type, "gatewaytest.Echo", c.method, c.code, before, c.delta.Handled);
    EXPECT_EQ(after.Started - before.Started, c.delta.Started);
    EXPECT_EQ(after.Received - before.Received, c.delta.Received);
    EXPECT_EQ(after.Sent - before.Sent, c.delta.Sent);
    EXPECT_EQ(after.Handled - before.Handled, c.delta.Handled);
  }
}

TEST_F(ServerTest, StreamChainSeesEachMessage) {
  auto stub = gatewaytest::Echo::NewStub(channel);
  grpc::ClientContext context;
  gatewaytest::EchoRequest req;
  req.set_text("w");
  req.set_count(2);
  auto reader = stub->Watch(&context, req);
  gatewaytest::EchoResponse response;
  int got = 0;
  while (reader->Read(&response)) {
    // Checks order as well as number: the messages carry 0 and then 1, and got ends at 2.
    EXPECT_EQ(response.count(), got++);
  }
  EXPECT_TRUE(reader->Finish().ok());
  const std::string p = "/gatewaytest.Echo/Watch";
  // The one request shows up as a single "received", each of the two replies as its own "sent",
  // and "after" comes last with code 0.
  EXPECT_EQ(gateway.Links().Take(),
            (std::vector<std::string>{"before " + p, "received " + p, "sent " + p, "sent " + p,
                                      "after " + p + " 0"}));
}

TEST_F(ServerTest, RequestTimeHeadersOnSuccessAndError) {
  struct Case {
    std::string method, bytes;
    grpc::StatusCode code;
  };
  // Failures are included on purpose: the headers must also arrive when the peer refuses, when it
  // cannot be reached and when the method has no handler.
  const Case cases[] = {
      {"SayAgain", request("a"), grpc::StatusCode::OK},
      {"Say", request("a"), grpc::StatusCode::OK},
      {"Say", request("fail"), grpc::StatusCode::NOT_FOUND},
      {"Say", request("down"), grpc::StatusCode::UNAVAILABLE},
      {"Quiet", "", grpc::StatusCode::UNIMPLEMENTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.code));
    auto result = CallRaw(channel, "/gatewaytest.Echo/" + c.method, c.bytes);
    EXPECT_EQ(result.Status.error_code(), c.code);
    auto headers = std::multimap<std::string, std::string>(result.Headers);
    // Stops the case if the header is missing, because the next line dereferences what find
    // returns.
    ASSERT_EQ(headers.count("ishybridmetricsenabled"), 1u);
    EXPECT_EQ(headers.find("ishybridmetricsenabled")->second, "true");
    ASSERT_EQ(headers.count("hybridremoterequestprocessingtimens"), 1u);
    // The stepping clock is read once before and once after the call.
    EXPECT_EQ(headers.find("hybridremoterequestprocessingtimens")->second, "1000");
  }
}

// Forwarding: bytes both ways, statuses, deadline, cancellation, a peer that is down.
TEST_F(ServerTest, ForwardsBytesUnchangedBothWays) {
  // The appended tags are varints of field number * 8 + wire type. 99 * 8 + 0 = 792 is encoded as
  // 98 06, followed by the value 07. 100 * 8 + 2 = 802 is encoded as a2 06, followed by the length
  // 03 and "xyz". That makes 9 bytes.
  gatewaytest::EchoRequest r;
  r.set_text("hi");
  r.set_count(3);
  // Fields this schema does not know: 99 (varint 7) and 100 (bytes "xyz").
  std::string bytes = r.SerializeAsString() + std::string("\x98\x06\x07\xa2\x06\x03xyz", 9);
  auto result = CallRaw(channel, "/gatewaytest.Echo/Say", bytes);
  ASSERT_TRUE(result.Status.ok()) << result.Status.error_message();
  EXPECT_EQ(result.Bytes, bytes);  // the peer answers with what it received
  auto calls = gateway.Peer().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Method, "/gatewaytest.Echo/Say");
  // Compared as raw bytes, not as messages, so dropping or reordering a field on the way up would
  // show.
  EXPECT_EQ(calls[0].Bytes, bytes);
  auto forwards = gateway.Forwards();
  ASSERT_EQ(forwards.size(), 1u);
  EXPECT_EQ(forwards[0].Code, grpc::StatusCode::OK);
  EXPECT_TRUE(forwards[0].HasResponse);
  // The hook gets the reply decoded as the response type, unknown fields included.
  EXPECT_EQ(forwards[0].Decoded, "text: \"hi\" count: 3 99: 7 100: \"xyz\"");
}

// A typed client refuses an OK reply that does not decode or has no message; so does forwarding.
TEST_F(ServerTest, ForwardedReplyThatDoesNotDecodeEndsTheCallInternal) {
  const std::string unmarshal =
      "grpc: failed to unmarshal the received message: proto: cannot parse invalid wire-format "
      "data";
  struct Case {
    std::string text;
    std::string message;
  };
  // "bad utf-8" stands beside "garbage" because a reply can be well-formed on the wire and still
  // be refused for the contents of a string field.
  const Case cases[] = {
      {"garbage", unmarshal},
      {"bad utf-8", unmarshal},
      {"silent", "No message returned for unary request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Discards the events of the previous case, so the last event read below can only belong to
    // this call.
    gateway.Links().Take();
    const testing::Counts before = CountsOf("unary", "gatewaytest.Echo", "Say", "Internal");
    auto result = CallRaw(channel, "/gatewaytest.Echo/Say", request(c.text));
    EXPECT_EQ(result.Status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(result.Status.error_message(), c.message);
    // None of the refused reply leaks to the caller along with the error.
    EXPECT_EQ(result.Bytes, "");
    auto forwards = gateway.Forwards();
    ASSERT_FALSE(forwards.empty());
    // The last entry is the one for this call. The hook must report the Internal status that the
    // caller gets, not the peer's OK.
    EXPECT_EQ(forwards.back().Code, grpc::StatusCode::INTERNAL);
    EXPECT_EQ(forwards.back().Message, c.message);
    EXPECT_FALSE(forwards.back().HasResponse);
    // With no usable reply the hook is given no message, which the record shows as "<nil>".
    EXPECT_EQ(forwards.back().Decoded, "<nil>");
    EXPECT_EQ(gateway.Links().Take().back(), "after /gatewaytest.Echo/Say 13");
    const testing::Counts after =
        CountsAfter("unary", "gatewaytest.Echo", "Say", "Internal", before, 1);
    EXPECT_EQ(after.Handled, before.Handled + 1);
    // A refused reply ends the call and raises Handled, but it does not count as a message sent.
    EXPECT_EQ(after.Sent, before.Sent);
  }
  // The next call is served as usual.
  EXPECT_TRUE(CallRaw(channel, "/gatewaytest.Echo/Say", request("hi")).Status.ok());
}

TEST_F(ServerTest, ForwardsChangedRequestEncoded) {
  // The count leaves the caller as 1 and must reach the peer as 42. Passing on the caller's
  // original bytes, right for an unchanged request, would lose the change here.
  auto result = CallRaw(channel, "/gatewaytest.Echo/Say", request("change", 1));
  ASSERT_TRUE(result.Status.ok()) << result.Status.error_message();
  auto calls = gateway.Peer().Calls();
  ASSERT_EQ(calls.size(), 1u);
  gatewaytest::EchoRequest got;
  ASSERT_TRUE(got.ParseFromString(calls[0].Bytes));
  EXPECT_EQ(got.text(), "change");
  EXPECT_EQ(got.count(), 42);
}

TEST_F(ServerTest, ForwardReturnsPeerStatusWithDetails) {
  auto result = CallRaw(channel, "/gatewaytest.Echo/Say", request("fail"));
  EXPECT_EQ(result.Status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(result.Status.error_message(), "no such thing");
  // Details travel separately from code and text, so a status rebuilt from those two alone would
  // fail this check.
  EXPECT_EQ(result.Status.error_details(), testing::kPeerDetails);
  auto forwards = gateway.Forwards();
  ASSERT_EQ(forwards.size(), 1u);
  EXPECT_EQ(forwards[0].Code, grpc::StatusCode::NOT_FOUND);
  EXPECT_FALSE(forwards[0].HasResponse);
}

TEST_F(ServerTest, ForwardCarriesDeadlineAndCancellation) {
  // The peer does not answer "stall", so the 300 ms deadline is what ends the call.
  auto result =
      CallRaw(channel, "/gatewaytest.Echo/Say", request("stall"), std::chrono::milliseconds(300));
  EXPECT_EQ(result.Status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The caller's status alone would not show that the upstream call ended too. Without this check
  // a stalled call could stay open at the peer after its caller has gone.
  EXPECT_TRUE(gateway.Peer().WaitCancelled(std::chrono::seconds(10)));
  auto calls = gateway.Peer().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].HasDeadline);
}

TEST_F(ServerTest, ForwardToPeerThatIsDown) {
  auto result = CallRaw(channel, "/gatewaytest.Echo/Say", request("down"));
  EXPECT_EQ(result.Status.error_code(), grpc::StatusCode::UNAVAILABLE);
  // The chain sees the same outcome as the caller: 14 is the number of UNAVAILABLE.
  EXPECT_EQ(gateway.Links().Take().back(), "after /gatewaytest.Echo/Say 14");
}

TEST_F(ServerTest, HandlerThatThrowsAnswersInternalAndServingGoesOn) {
  auto result = CallRaw(channel, "/gatewaytest.Echo/Say", request("throw"));
  EXPECT_EQ(result.Status.error_code(), grpc::StatusCode::INTERNAL);
  // A second call on the same channel shows that the exception ended only its own call and not the
  // serving.
  EXPECT_TRUE(CallRaw(channel, "/gatewaytest.Echo/SayAgain", request("a")).Status.ok());
}

TEST_F(ServerTest, PropagatesCallerMetadataToPeer) {
  // Covers a repeated key, a binary value and a key with the grpc- prefix. The "-bin" suffix is
  // what lets gRPC carry arbitrary bytes; the explicit length 4 keeps the leading zero byte from
  // ending the string.
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"authorization", "Bearer abc"},
      {"x-repeated", "one"},
      {"x-repeated", "two"},
      {"x-trace-bin", std::string("\x00\x01\xfe\xff", 4)},
      {"grpc-custom", "g"},
  };
  auto result =
      CallRaw(channel, "/gatewaytest.Echo/Say", request("hi"), std::chrono::seconds(10), sent);
  ASSERT_TRUE(result.Status.ok()) << result.Status.error_message();
  auto calls = gateway.Peer().Calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& md = calls[0].Metadata;
  EXPECT_EQ(md.find("authorization")->second, "Bearer abc");
  // A repeated key must arrive as separate values in the order sent, neither merged nor reduced to
  // one.
  auto [first, last] = md.equal_range("x-repeated");
  std::vector<std::string> repeated;
  for (auto it = first; it != last; ++it) {
    repeated.push_back(it->second);
  }
  EXPECT_EQ(repeated, (std::vector<std::string>{"one", "two"}));
  ASSERT_EQ(md.count("x-trace-bin"), 1u);
  EXPECT_EQ(md.find("x-trace-bin")->second, std::string("\x00\x01\xfe\xff", 4));
  ASSERT_EQ(md.count("grpc-custom"), 1u);
  EXPECT_EQ(md.find("grpc-custom")->second, "g");
  // The caller's own "grpc-custom" passes, but no other key with that prefix may appear among the
  // metadata the peer records.
  for (const auto& [k, v] : md) {
    EXPECT_TRUE(k == "grpc-custom" || !k.starts_with("grpc-")) << k;
  }
}

TEST(ServerForwardTest, CallerMetadataStaysBehindWithoutPropagation) {
  // Uses the same call as the propagation test but leaves that link out of the chain, so the
  // missing key can be put down to the link.
  EchoGateway gateway({RequestMetrics()}, {RequestMetrics()});
  auto result = CallRaw(gateway.NewChannel(), "/gatewaytest.Echo/Say", request("hi"),
                        std::chrono::seconds(10), {{"x-custom", "v"}});
  ASSERT_TRUE(result.Status.ok());
  auto calls = gateway.Peer().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Metadata.count("x-custom"), 0u);
  // The deadline still goes upstream, so it does not depend on metadata propagation.
  EXPECT_TRUE(calls[0].HasDeadline);
  // Without the request-time link there are no timing headers.
  EXPECT_EQ(result.Headers.count("ishybridmetricsenabled"), 0u);
}

// Callers that go leave the budget, the chain and the forward hook at once, with the status they
// saw, although their upstream streams are reset at their connection's pace: more calls than a
// burst of resets, with deadlines and without. Stopping the server then waits for no pace.
TEST(ServerGoneCallerTest, CallersThatGoAreReportedAtOnceAndTheirStreamsEndLater) {
  // 100 calls more than the burst, so that some resets have to wait for the pace while their
  // callers are already gone.
  constexpr int kCalls = static_cast<int>(kUpstreamResetBurst) + 100;
  constexpr int kWithDeadline = 200;  // the first ones; the rest are cancelled
  // Shared with the gateway, so the test can read how many replies are open while the calls are
  // running.
  auto replies = std::make_shared<ReplyBudget>();
  auto gateway = std::make_unique<EchoGateway>(Chain{RequestMetrics()}, Chain{}, nullptr, replies);
  grpc::GenericStub stub(gateway->NewChannel());
  grpc::CompletionQueue cq;
  // Kept on the heap one by one: a ClientContext cannot be moved, and Finish writes reply and
  // status through their addresses when the call ends. Growing the vector moves only the pointers.
  struct Pending {
    grpc::ClientContext context;
    grpc::ByteBuffer reply;
    grpc::Status status;
    std::unique_ptr<grpc::GenericClientAsyncResponseReader> call;
  };
  std::vector<std::unique_ptr<Pending>> calls;
  const grpc::Slice payload(request("stall"));
  const grpc::ByteBuffer bytes(&payload, 1);
  for (int i = 0; i < kCalls; ++i) {
    auto p = std::make_unique<Pending>();
    // The first 200 calls end by their two-second deadline. The others get an hour, so within this
    // test only TryCancel ends them.
    p->context.set_deadline(std::chrono::system_clock::now() +
                            (i < kWithDeadline ? std::chrono::seconds(2) : std::chrono::hours(1)));
    p->call = stub.PrepareUnaryCall(&p->context, "/gatewaytest.Echo/Say", bytes, &cq);
    p->call->StartCall();
    p->call->Finish(&p->reply, &p->status, p.get());
    calls.push_back(std::move(p));
  }
  // Each call must have reached the peer before any is cancelled; one cancelled earlier might have
  // no upstream stream to reset.
  ASSERT_TRUE(gateway->Peer().WaitCalls(kCalls, std::chrono::seconds(20)));
  EXPECT_EQ(replies->Total().Opened, static_cast<size_t>(kCalls));
  for (int i = kWithDeadline; i < kCalls; ++i) {
    calls[i]->context.TryCancel();
  }
  // Each call has exactly one Finish event, so kCalls readings collect them all. After this loop
  // each caller has its status.
  for (int i = 0; i < kCalls; ++i) {
    void* tag;
    bool ok;
    ASSERT_TRUE(cq.Next(&tag, &ok));
  }
  // Waits for the chain's side of the calls, which may end a little after the callers have their
  // status.
  const auto ended = gateway->Links().TakeEnded(kCalls, std::chrono::seconds(20));
  ASSERT_EQ(ended.size(), static_cast<size_t>(kCalls));
  // The budget is given back when the calls leave the chain, even for streams whose reset is still
  // waiting its turn.
  EXPECT_EQ(replies->Total().Opened, 0u);
  // Looking up a code that did not occur gives 0, so the sums below hold however the deadline
  // calls are divided.
  std::map<grpc::StatusCode, int> hook;
  for (const auto& seen : gateway->Forwards()) {
    ++hook[seen.Code];
    EXPECT_FALSE(seen.HasResponse);
  }
  // A caller's own reset at its deadline may come before the server's deadline: a cancellation.
  EXPECT_EQ(hook[grpc::StatusCode::CANCELLED] + hook[grpc::StatusCode::DEADLINE_EXCEEDED], kCalls);
  // Only the calls cancelled explicitly are certain to report CANCELLED. With a burst of N there
  // are N + 100 calls, so at least N + 100 - 200 = N - 100.
  EXPECT_GE(hook[grpc::StatusCode::CANCELLED], kCalls - kWithDeadline);
  // Those past the burst are reset at once now, and the server's end waits for none of them.
  gateway->GetServer().Shutdown();
  // Expects all kCalls cancellations at the peer, so no upstream stream is forgotten in the queue
  // of delayed resets.
  EXPECT_TRUE(gateway->Peer().WaitCancelled(std::chrono::seconds(10), kCalls));
  cq.Shutdown();
}

TEST(ServerShutdownTest, CancelsCallsStillForwarding) {
  auto gateway = std::make_unique<EchoGateway>(Chain{}, Chain{});
  auto channel = gateway->NewChannel();
  testing::RawResult result;
  // CallRaw blocks until the call ends, so it needs a thread of its own. That thread writes
  // result, and the test reads it only after join.
  std::thread caller([&] {
    result = CallRaw(channel, "/gatewaytest.Echo/Say", request("stall"), std::chrono::seconds(30));
  });
  // Makes sure the call is already being forwarded. Shutting down earlier could refuse it at the
  // door and test something else.
  ASSERT_TRUE(gateway->Peer().WaitCalls(1, std::chrono::seconds(10)));
  gateway->GetServer().Shutdown();  // returns only once the stalled call's state has ended
  EXPECT_TRUE(gateway->Peer().WaitCancelled(std::chrono::seconds(10)));
  caller.join();
  // Leaves the code open. The 30-second deadline is longer than the waits above, so the call is
  // meant to end by the shutdown.
  EXPECT_FALSE(result.Status.ok());
  gateway->GetServer().Wait();  // already shut down: returns at once
}

TEST(ServerStartTest, ReportsATakenPortWithTheSystemText) {
  Server first(ServerOptions{});
  // Port 0 lets the system choose a free port. Since first stays alive to the end of the test, the
  // port remains taken for second.
  ASSERT_TRUE(first.Start("127.0.0.1:0").ok());
  std::string address = "127.0.0.1:" + std::to_string(first.Port());
  Server second(ServerOptions{});
  auto status = second.Start(address);
  EXPECT_EQ(status.message(), "listen tcp " + address + ": bind: Address already in use");
  EXPECT_EQ(second.Port(), 0);
  // A failed Start uses up the server: Port() stays 0, yet another attempt is refused before any
  // binding is tried.
  EXPECT_EQ(second.Start(address).message(), "server already started");
}

TEST(ServerStartTest, RegistrationErrors) {
  Server server(ServerOptions{});
  auto table = NewServiceTable("gatewaytest.Echo");
  ASSERT_TRUE(table.ok());
  ASSERT_TRUE(server.Register(Service(*table)).ok());
  // Service takes its table by value, so the same table can be used again; the duplicate is
  // recognised by the service's full name.
  EXPECT_EQ(server.Register(Service(*table)).message(),
            "service gatewaytest.Echo registered twice");
  ASSERT_TRUE(server.Start("127.0.0.1:0").ok());
  // This service is also a duplicate, so the message shows that the check for a started server
  // comes first.
  EXPECT_EQ(server.Register(Service(*table)).message(), "server already started");
}

TEST(ServerStartTest, ServesEveryThreadAndQueue) {
  EchoGateway gateway({}, {});
  EXPECT_EQ(gateway.GetServer().Threads(), 2u);
  // Many calls at once over several connections: every queue takes calls and answers them.
  std::vector<std::thread> callers;
  // Atomic because eight threads add to it.
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      auto channel =
          grpc::CreateCustomChannel(gateway.Address(), grpc::InsecureChannelCredentials(), [] {
            grpc::ChannelArguments a;
            // Channels with equal target and arguments may otherwise share one connection from the
            // global pool. A local pool gives each thread its own, so the calls come in over
            // several connections.
            a.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
            return a;
          }());
      // A connection attempt that the loopback fails now and then is retried: what counts here is
      // that every queue serves.
      if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
        // Leaving early adds nothing to ok, so a thread that never connects still fails the final
        // count.
        return;
      }
      for (int i = 0; i < 20; ++i) {
        if (CallRaw(channel, "/gatewaytest.Echo/Say", request("hi")).Status.ok()) {
          ++ok;
        }
      }
    });
  }
  for (auto& c : callers) {
    c.join();
  }
  // 8 threads with 20 calls each make 160, so a single failed call is noticed.
  EXPECT_EQ(ok.load(), 160);
}

// A file that cannot be opened gives an empty string and no error, so a missing certificate shows
// only later, when the credentials are used.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ServerTLSTest, AuthHookRecordsTheVerifiedPeerSubject) {
  // A writable array and not a string literal, because mkdtemp replaces the X characters in place.
  char dirTemplate[] = "/tmp/gateway-tls-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  std::filesystem::path dir(dirTemplate);
  std::string make = std::string("bash '") + GATEWAY_MAKE_CERTS + "' '" + dir.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  // The server demands a client certificate and checks it against its root, which is what makes a
  // verified subject available to the hook.
  grpc::SslServerCredentialsOptions serverOptions(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  serverOptions.pem_root_certs = readFile(dir / "ca1.pem");
  serverOptions.pem_key_cert_pairs.push_back(
      {readFile(dir / "server.key"), readFile(dir / "server.pem")});
  grpc::SslCredentialsOptions clientOptions{readFile(dir / "ca1.pem"), readFile(dir / "client.key"),
                                            readFile(dir / "client.pem")};
  // The PEM texts are in memory by now, so the directory can go before any gateway starts.
  std::filesystem::remove_all(dir);

  struct Case {
    std::string name;
    std::shared_ptr<grpc::ServerCredentials> server;
    std::shared_ptr<grpc::ChannelCredentials> client;
    bool wantSubject;
  };
  // The plaintext case has no client certificate and must give an empty subject while the call
  // itself still succeeds.
  const Case cases[] = {
      {"tls", grpc::SslServerCredentials(serverOptions), grpc::SslCredentials(clientOptions), true},
      {"plaintext", nullptr, grpc::InsecureChannelCredentials(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Credentials are passed at construction, so each case needs a gateway of its own.
    EchoGateway gateway({AuthHook()}, {AuthHook()}, c.server);
    auto channel = grpc::CreateChannel(gateway.Address(), c.client);
    auto result = CallRaw(channel, "/gatewaytest.Echo/SayAgain", request("a"));
    ASSERT_TRUE(result.Status.ok()) << result.Status.error_message();
    gatewaytest::EchoResponse response;
    ASSERT_TRUE(response.ParseFromString(result.Bytes));
    if (c.wantSubject) {
      // Searches for the common name only, so other parts of the subject and their order may vary.
      EXPECT_NE(response.subject().find("CN=dmz-client"), std::string::npos) << response.subject();
    } else {
      EXPECT_EQ(response.subject(), "");
    }
  }
}

}  // namespace
}  // namespace dmzproxy::gateway
