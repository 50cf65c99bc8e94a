#include "pkg/gateway/replyBudget.h"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gatewaytest.pb.h"
#include "pkg/gateway/testHarness.h"
#include "pkg/gateway/testUnreadCaller.h"

namespace dmzproxy::gateway {
namespace {

// Each step charges or refuses; a connection over its own bound is refused, and over the total
// the connection holding the most (not the caller's own) loses its replies first.
TEST(ReplyBudgetTest, ChargesUpToTheBoundsAndTheConnectionHoldingTheMostPays) {
  ReplyBudget budget({.PerConnection = 100, .Total = 150});
  const std::string a = "ipv4:10.0.0.1:1", b = "ipv4:10.0.0.1:2", c = "ipv4:10.0.0.1:3";
  struct Step {
    std::string peer;
    size_t bytes;
    std::string refusal;                // empty: charged
    std::array<size_t, 3> unsentAfter;  // of a, b and c
  };
  const Step steps[] = {
      {a, 60, "", {60, 0, 0}},
      {a, 40, "", {100, 0, 0}},
      {a,
       1,
       "reply of 1 bytes not sent: the caller has not read 100 bytes of earlier replies on this "
       "connection (limit 100)",
       {100, 0, 0}},
      {b, 0, "", {100, 0, 0}},
      {b, 50, "", {100, 50, 0}},
      // The total is reached: `a` holds the most and pays for `c`.
      {c, 1, "", {0, 50, 1}},
      {b, 40, "", {0, 90, 1}},
      {c, 59, "", {0, 90, 60}},
      // `b` holds the most itself: refused, and nothing is taken from `c`.
      {b,
       5,
       "reply of 5 bytes not sent: callers have not read 150 bytes of replies (limit 150)",
       {0, 90, 60}},
      {c, 5, "", {0, 0, 65}},
  };
  std::vector<ReplyBudget::Charge> held;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.peer + " " + std::to_string(s.bytes));
    ReplyBudget::Charge charge;
    grpc::Status status = budget.TryCharge(s.peer, s.bytes, nullptr, charge);
    if (s.refusal.empty()) {
      EXPECT_TRUE(status.ok()) << status.error_message();
      held.push_back(std::move(charge));
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
      EXPECT_EQ(status.error_message(), s.refusal);
    }
    EXPECT_EQ((std::array<size_t, 3>{budget.Unsent(a), budget.Unsent(b), budget.Unsent(c)}),
              s.unsentAfter);
    EXPECT_EQ(budget.Unsent(), s.unsentAfter[0] + s.unsentAfter[1] + s.unsentAfter[2]);
  }

  // Charges taken back give nothing back twice; the others give their bytes back once, by their
  // last holder.
  held[0].Release();
  EXPECT_EQ(budget.Unsent(), 65u);
  ReplyBudget::Charge moved = std::move(held.back());
  held.clear();
  EXPECT_EQ(budget.Unsent(), 5u);
  moved = ReplyBudget::Charge();
  EXPECT_EQ(budget.Unsent(), 0u);
  EXPECT_EQ(budget.Unsent(c), 0u);
}

// A connection refused for its own bound is full until one of its replies has gone: its calls in
// flight end, and its new calls are not forwarded.
TEST(ReplyBudgetTest, AFullConnectionForwardsNothingUntilAReplyHasGone) {
  ReplyBudget budget({.PerConnection = 100, .Total = 1000});
  const std::string a = "ipv4:10.0.0.1:1", b = "ipv4:10.0.0.1:2";
  ReplyBudget::Charge first, second, refused, inFlight, other;
  ASSERT_TRUE(budget.StartForward(a, nullptr, inFlight).ok());
  ASSERT_TRUE(budget.TryCharge(a, 60, nullptr, first).ok());
  ASSERT_TRUE(budget.TryCharge(a, 30, nullptr, second).ok());
  EXPECT_FALSE(budget.TryCharge(a, 30, nullptr, refused).ok());
  grpc::Status admitted = budget.StartForward(a, nullptr, refused);
  EXPECT_EQ(admitted.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(admitted.error_message(),
            "call not forwarded: the caller has not read 90 bytes of earlier replies on this "
            "connection (limit 100)");
  EXPECT_TRUE(budget.StartForward(b, nullptr, other).ok());
  inFlight.Release();  // ended by the budget already: nothing changes
  EXPECT_EQ(budget.Unsent(a), 90u);
  first.Release();
  EXPECT_TRUE(budget.StartForward(a, nullptr, inFlight).ok());
  second.Release();
  inFlight.Release();
  other.Release();
  EXPECT_EQ(budget.Unsent(), 0u);
}

// A settable clock in nanoseconds; it throws while `failing` is set.
struct TestClock {
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<std::atomic<bool>> failing = std::make_shared<std::atomic<bool>>(false);
  std::function<int64_t()> Function() const {
    return [now = now, failing = failing] {
      if (failing->load()) {
        throw std::runtime_error("clock broke");
      }
      return now->load();
    };
  }
};

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(ReplyBudgetTest, AReplyHeldPastTheSendLimitIsTakenBack) {
  TestClock clock;
  ReplyBudget budget(
      {.PerConnection = 100, .Total = 150, .SendLimit = std::chrono::milliseconds(100)},
      clock.Function());
  auto at = [&](int milliseconds) {
    clock.now->store(std::chrono::nanoseconds(std::chrono::milliseconds(milliseconds)).count());
  };
  ReplyBudget::Charge old, young;
  ASSERT_TRUE(budget.TryCharge("ipv4:10.0.0.1:1", 10, nullptr, old).ok());
  at(50);
  ASSERT_TRUE(budget.TryCharge("ipv4:10.0.0.1:1", 20, nullptr, young).ok());
  at(100);
  EXPECT_TRUE(eventually([&] { return budget.Unsent() == 20; })) << budget.Unsent();
  at(150);
  EXPECT_TRUE(eventually([&] { return budget.Unsent() == 0; })) << budget.Unsent();
  old.Release();
  young.Release();
  EXPECT_EQ(budget.Unsent(), 0u);
}

TEST(ReplyBudgetTest, AChargeThatThrowsLeavesNothingCharged) {
  TestClock clock;
  ReplyBudget budget({.PerConnection = 100, .Total = 150}, clock.Function());
  clock.failing->store(true);
  ReplyBudget::Charge charge;
  EXPECT_THROW((void)budget.TryCharge("ipv4:10.0.0.1:1", 10, nullptr, charge), std::runtime_error);
  EXPECT_EQ(budget.Unsent(), 0u);
  EXPECT_EQ(budget.Unsent("ipv4:10.0.0.1:1"), 0u);
  clock.failing->store(false);
  EXPECT_TRUE(budget.TryCharge("ipv4:10.0.0.1:1", 100, nullptr, charge).ok());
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
    auto budget = std::make_shared<ReplyBudget>(
        ReplyBounds{.PerConnection = c.perConnection, .Total = c.perProcess});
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

constexpr std::chrono::seconds kWait(10);
const std::string kSay = "/gatewaytest.Echo/Say";

// A request that the test peer echoes back: a reply of the same `bytes`.
std::string echoed(size_t bytes) {
  std::string r = request(std::string(bytes, 'x'));
  return request(std::string(bytes - (r.size() - bytes), 'x'));
}

// The connection holding the most loses its replies before a caller on another connection is
// refused; a connection at its own bound is refused, and then gets no new call forwarded.
TEST(ServerReplyBoundTest, TheConnectionHoldingTheMostPaysAndAFullOneIsNotForwarded) {
  const size_t reply = 300 << 10;
  auto budget = std::make_shared<ReplyBudget>(
      ReplyBounds{.PerConnection = 3 * reply + 1000, .Total = 5 * reply + 1000});
  testing::EchoGateway gateway({}, {}, nullptr, budget);
  testing::UnreadCaller most(gateway.Port());
  testing::UnreadCaller less(gateway.Port());
  std::vector<int32_t> mostCalls, lessCalls;
  for (int i = 0; i < 3; ++i) {
    mostCalls.push_back(most.Call(kSay, echoed(reply)));
  }
  for (int i = 0; i < 2; ++i) {
    lessCalls.push_back(less.Call(kSay, echoed(reply)));
  }
  ASSERT_TRUE(eventually([&] { return budget->Unsent() == 5 * reply; })) << budget->Unsent();

  auto normal = testing::CallRaw(gateway.NewChannel(), kSay, echoed(reply));
  EXPECT_TRUE(normal.Status.ok()) << normal.Status.error_message();
  EXPECT_EQ(normal.Bytes.size(), reply);
  for (int32_t id : mostCalls) {
    ASSERT_TRUE(most.WaitStatus(id, kWait));
    EXPECT_EQ(most.Of(id).Code, grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(most.Of(id).Message, "reply not sent: callers have not read " +
                                       std::to_string(5 * reply) + " bytes of replies (limit " +
                                       std::to_string(5 * reply + 1000) +
                                       "), the most of them on this connection (" +
                                       std::to_string(3 * reply) + " bytes)");
  }
  for (int32_t id : lessCalls) {
    EXPECT_TRUE(less.WaitHeaders(id, kWait));
    EXPECT_FALSE(less.Of(id).Code.has_value());
  }
  ASSERT_TRUE(eventually([&] { return budget->Unsent() == 2 * reply; })) << budget->Unsent();

  // The connection's own bound: the fourth reply is refused, the call still waiting for its
  // answer ends (upstream too), and the next call stays here.
  const int32_t third = less.Call(kSay, echoed(reply));
  ASSERT_TRUE(eventually([&] { return budget->Unsent() == 3 * reply; })) << budget->Unsent();
  const size_t arrived = gateway.Peer().Calls().size();
  const int32_t stalled = less.Call(kSay, request("stall"));
  ASSERT_TRUE(gateway.Peer().WaitCalls(arrived + 1, kWait));
  const int32_t fourth = less.Call(kSay, echoed(reply));
  // Each ends ResourceExhausted: "<what>: the caller has not read ... on this connection".
  auto expectEnded = [&](int32_t id, const std::string& what) {
    ASSERT_TRUE(less.WaitStatus(id, kWait)) << what;
    EXPECT_EQ(less.Of(id).Code, grpc::StatusCode::RESOURCE_EXHAUSTED) << what;
    EXPECT_EQ(less.Of(id).Message, what + ": the caller has not read " + std::to_string(3 * reply) +
                                       " bytes of earlier replies on this connection (limit " +
                                       std::to_string(3 * reply + 1000) + ")");
  };
  expectEnded(fourth, "reply of " + std::to_string(reply) + " bytes not sent");
  expectEnded(stalled, "call ended");
  EXPECT_TRUE(gateway.Peer().WaitCancelled(kWait));
  EXPECT_FALSE(less.Of(third).Code.has_value());
  const size_t forwarded = gateway.Peer().Calls().size();
  expectEnded(less.Call(kSay, echoed(reply)), "call not forwarded");
  EXPECT_EQ(gateway.Peer().Calls().size(), forwarded);
  less.Close();
  EXPECT_TRUE(eventually([&] { return budget->Unsent() == 0; })) << budget->Unsent();
}

TEST(ServerReplyBoundTest, AReplyUnsentPastTheSendLimitEndsItsCall) {
  auto budget =
      std::make_shared<ReplyBudget>(ReplyBounds{.SendLimit = std::chrono::milliseconds(200)});
  testing::EchoGateway gateway({}, {}, nullptr, budget);
  testing::UnreadCaller caller(gateway.Port());
  const int32_t id = caller.Call(kSay, echoed(100 << 10));
  ASSERT_TRUE(caller.WaitStatus(id, kWait));
  EXPECT_EQ(caller.Of(id).Code, grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(caller.Of(id).Message, "reply not sent: the caller has not read it within 200 ms");
  EXPECT_TRUE(eventually([&] { return budget->Unsent() == 0; })) << budget->Unsent();
}

// Whatever ends a call that holds a reply, its bytes come back, and the server goes on serving
// (and shuts down at the end: no call is left behind).
TEST(ServerReplyBoundTest, TheCountsReturnToZeroAfterEachAttack) {
  TestClock clock;
  auto budget = std::make_shared<ReplyBudget>(ReplyBounds{}, clock.Function());
  testing::EchoGateway gateway({}, {}, nullptr, budget);
  auto channel = gateway.NewChannel();
  struct Case {
    std::string name;
    std::string path;
    std::string request;
    std::function<void(testing::UnreadCaller&, int32_t)> end;
    std::string after;  // what the chain saw last
  };
  const Case cases[] = {
      {"cancelled call", kSay, echoed(100 << 10),
       [](testing::UnreadCaller& c, int32_t id) { c.Cancel(id); }, "after " + kSay + " 0"},
      {"peer gone", kSay, echoed(100 << 10), [](testing::UnreadCaller& c, int32_t) { c.Close(); },
       "after " + kSay + " 0"},
      {"write failed", "/gatewaytest.Echo/Watch", request(std::string(100 << 10, 'w'), 3),
       [](testing::UnreadCaller& c, int32_t) { c.Close(); }, "after /gatewaytest.Echo/Watch 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply of the call before is charged until its write has completed on this side too.
    ASSERT_TRUE(eventually([&] { return budget->Unsent() == 0; }));
    gateway.Links().Take();
    {
      testing::UnreadCaller caller(gateway.Port());
      const int32_t id = caller.Call(c.path, c.request);
      ASSERT_TRUE(eventually([&] { return budget->Unsent() > 0; }));
      c.end(caller, id);
      EXPECT_TRUE(eventually([&] { return budget->Unsent() == 0; })) << budget->Unsent();
    }
    std::vector<std::string> events;
    EXPECT_TRUE(eventually([&] {
      for (auto& e : gateway.Links().Take()) {
        events.push_back(std::move(e));
      }
      return !events.empty() && events.back() == c.after;
    })) << ::testing::PrintToString(events);
    EXPECT_TRUE(testing::CallRaw(channel, kSay, request("again")).Status.ok());
  }

  SCOPED_TRACE("a step that throws");
  ASSERT_TRUE(eventually([&] { return budget->Unsent() == 0; }));
  gateway.Links().Take();
  clock.failing->store(true);
  auto failed = testing::CallRaw(channel, kSay, request("thrown"));
  clock.failing->store(false);
  EXPECT_EQ(failed.Status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(failed.Status.error_message(), "internal error");
  EXPECT_EQ(gateway.Links().Take().back(), "after " + kSay + " 13");
  EXPECT_EQ(budget->Unsent(), 0u);
  EXPECT_TRUE(testing::CallRaw(channel, kSay, request("again")).Status.ok());
}

}  // namespace
}  // namespace dmzproxy::gateway
