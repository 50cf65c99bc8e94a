#include "pkg/gateway/replyBudget.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gatewaytest.pb.h"
#include "pkg/gateway/testHarness.h"

namespace dmzproxy::gateway {
namespace {

TEST(ReplyBudgetTest, ChargesEachConnectionAndTheProcessUpToTheirBounds) {
  ReplyBudget budget(100, 150);
  struct Step {
    std::string peer;
    size_t bytes;
    std::string refusal;  // empty: charged
  };
  const Step steps[] = {
      {"ipv4:10.0.0.1:1", 60, ""},
      {"ipv4:10.0.0.1:1", 40, ""},
      {"ipv4:10.0.0.1:1", 1,
       "reply of 1 bytes not sent: the caller has not read 100 bytes of earlier replies on this "
       "connection (limit 100)"},
      {"ipv4:10.0.0.1:2", 0, ""},
      {"ipv4:10.0.0.1:2", 50, ""},
      {"ipv4:10.0.0.1:3", 1,
       "reply of 1 bytes not sent: callers have not read 150 bytes of replies (limit 150)"},
  };
  std::vector<ReplyBudget::Charge> held;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.peer + " " + std::to_string(s.bytes));
    ReplyBudget::Charge charge;
    grpc::Status status = budget.TryCharge(s.peer, s.bytes, charge);
    if (s.refusal.empty()) {
      EXPECT_TRUE(status.ok()) << status.error_message();
      held.push_back(std::move(charge));
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
      EXPECT_EQ(status.error_message(), s.refusal);
    }
  }
  EXPECT_EQ(budget.Unsent("ipv4:10.0.0.1:1"), 100u);
  EXPECT_EQ(budget.Unsent("ipv4:10.0.0.1:2"), 50u);
  EXPECT_EQ(budget.Unsent(), 150u);

  // A sent reply gives its bytes back to its connection and to the process.
  held[0].Release();
  held[0].Release();
  EXPECT_EQ(budget.Unsent("ipv4:10.0.0.1:1"), 40u);
  ReplyBudget::Charge again;
  EXPECT_TRUE(budget.TryCharge("ipv4:10.0.0.1:3", 60, again).ok());
  EXPECT_EQ(budget.Unsent(), 150u);

  // A moved charge is released once, by its last holder.
  ReplyBudget::Charge moved = std::move(again);
  held.clear();
  EXPECT_EQ(budget.Unsent(), 60u);
  moved = ReplyBudget::Charge();
  EXPECT_EQ(budget.Unsent(), 0u);
  EXPECT_EQ(budget.Unsent("ipv4:10.0.0.1:3"), 0u);
}

std::string request(const std::string& text, int count = 0) {
  gatewaytest::EchoRequest r;
  r.set_text(text);
  r.set_count(count);
  return r.SerializeAsString();
}

// The serving layer charges every reply it hands to gRPC until it has been sent: forwarded
// replies, its own and streamed ones alike. Over the bound, the call ends ResourceExhausted and
// the chain sees that status.
TEST(ServerReplyBoundTest, AReplyOverTheBoundIsNotSentAndEndsResourceExhausted) {
  struct Case {
    std::string name;
    size_t perConnection;
    size_t perProcess;
    std::string refusal;
  };
  const Case cases[] = {
      {"per connection", 64, 1 << 20,
       "the caller has not read 0 bytes of earlier replies on "
       "this connection (limit 64)"},
      {"per process", 1 << 20, 64, "callers have not read 0 bytes of replies (limit 64)"},
  };
  const std::string big(100, 'b');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = std::make_shared<ReplyBudget>(c.perConnection, c.perProcess);
    testing::EchoGateway gateway({}, {}, nullptr, budget);
    auto channel = gateway.NewChannel();
    // Small replies pass, one after another: each gave its bytes back once sent.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(testing::CallRaw(channel, "/gatewaytest.Echo/Say", request("small")).Status.ok());
      ASSERT_TRUE(
          testing::CallRaw(channel, "/gatewaytest.Echo/SayAgain", request("small")).Status.ok());
    }
    gateway.Links().Take();
    for (const std::string method : {"Say", "SayAgain", "Watch"}) {
      SCOPED_TRACE(method);
      const std::string path = "/gatewaytest.Echo/" + method;
      auto result = testing::CallRaw(channel, path, request(big, 2));
      EXPECT_EQ(result.Status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
      EXPECT_TRUE(result.Status.error_message().starts_with("reply of "))
          << result.Status.error_message();
      EXPECT_TRUE(result.Status.error_message().ends_with(" bytes not sent: " + c.refusal))
          << result.Status.error_message();
      EXPECT_TRUE(result.Bytes.empty());
      auto events = gateway.Links().Take();
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back(), "after " + path + " 8");
    }
    EXPECT_EQ(budget->Unsent(), 0u);
  }
}

}  // namespace
}  // namespace dmzproxy::gateway
