/*
 * Tests how handlers are attached to a Service and what a refused attachment leaves behind. Each
 * test starts from a fresh service over gatewaytest.Echo, attaches handlers singly or through
 * ForwardAllExcept, and then walks the table to see which methods hold one. No call is made: the
 * handlers serve as markers that are looked up but not run.
 */
#include "pkg/gateway/service.h"

#include <gtest/gtest.h>

#include "gatewaytest.pb.h"

namespace dmzproxy::gateway {
namespace {

Service echoService() {
  gatewaytest::EchoRequest link;
  auto table = NewServiceTable("gatewaytest.Echo");
  EXPECT_TRUE(table.ok());
  // The table is moved into the service, so the tests read it back through Table().
  return Service(std::move(*table));
}

UnaryHandler failWith(grpc::StatusCode code) {
  // The code is captured by value, since the handler outlives this function's parameter.
  return [code](CallView&) { return Answer::Fail(grpc::Status(code, "")); };
}

TEST(ServiceTest, EveryMethodStartsWithTheDefaultAnswer) {
  Service s = echoService();
  for (const auto& m : s.Table().Methods()) {
    SCOPED_TRACE(m.Name);
    // Null from both lookups is how a method without a handler shows; its answer then comes from
    // UnimplementedStatus.
    EXPECT_EQ(s.UnaryHandlerOf(m), nullptr);
    EXPECT_EQ(s.StreamHandlerOf(m), nullptr);
    auto status = UnimplementedStatus(m);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "method " + m.Name + " not implemented");
  }
}

TEST(ServiceTest, HandlerErrors) {
  Service s = echoService();
  struct Case {
    std::string name;
    Status status;
    std::string want;
  };
  // The attachments run while this array is being built, so all of them have been tried on the
  // same service before the first message is compared.
  const Case cases[] = {
      {"unknown method", s.Handle("Nope", failWith(grpc::StatusCode::ABORTED)),
       "service gatewaytest.Echo has no method Nope"},
      {"letter case", s.Handle("say", failWith(grpc::StatusCode::ABORTED)),
       "service gatewaytest.Echo has no method say"},
      {"unary handler on a stream", s.Handle("Watch", failWith(grpc::StatusCode::ABORTED)),
       "method Watch of service gatewaytest.Echo is server-streaming"},
      {"stream handler on a unary", s.HandleStream("Say", [](CallView&) { return StreamAnswer{}; }),
       "method Say of service gatewaytest.Echo is unary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status.message(), c.want);
  }
  for (const auto& m : s.Table().Methods()) {
    EXPECT_EQ(s.UnaryHandlerOf(m), nullptr) << m.Name;
  }
}

TEST(ServiceTest, ForwardAllExceptKeepsListedAndOwnHandlers) {
  Service s = echoService();
  ASSERT_TRUE(s.Handle("SayAgain", failWith(grpc::StatusCode::ABORTED)).ok());
  // Say is the one method left to forward: three are listed here and SayAgain already has its own
  // handler.
  ASSERT_TRUE(
      s.ForwardAllExcept({"Quiet", "Watch", "WatchQuietly"}, failWith(grpc::StatusCode::DATA_LOSS))
          .ok());
  const auto& t = s.Table();
  // A walk over every method: forwarded, own, or the default answer.
  for (const auto& m : t.Methods()) {
    SCOPED_TRACE(m.Name);
    const UnaryHandler* h = s.UnaryHandlerOf(m);
    if (m.Name == "Say") {
      ASSERT_NE(h, nullptr);
    } else if (m.Name == "SayAgain") {
      ASSERT_NE(h, nullptr);
    } else {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(s.StreamHandlerOf(m), nullptr);
    }
  }
}

TEST(ServiceTest, ForwardAllExceptChecksTheListAgainstTheTable) {
  struct Case {
    std::vector<std::string> unforwarded;
    std::string want;
  };
  // The first two lists name a method the table lacks, once by letter case alone. The third leaves
  // out WatchQuietly, which would then have to be forwarded although it streams.
  const Case cases[] = {
      {{"Quiet", "Missing", "Watch", "WatchQuietly"},
       "service gatewaytest.Echo has no method Missing"},
      {{"quiet", "Watch", "WatchQuietly"}, "service gatewaytest.Echo has no method quiet"},
      {{"Quiet", "Watch"},
       "method WatchQuietly of service gatewaytest.Echo is server-streaming and cannot be "
       "forwarded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // A new service for each case, so a handler found below can only come from this case's refused
    // call.
    Service s = echoService();
    EXPECT_EQ(s.ForwardAllExcept(c.unforwarded, failWith(grpc::StatusCode::DATA_LOSS)).message(),
              c.want);
    for (const auto& m : s.Table().Methods()) {
      EXPECT_EQ(s.UnaryHandlerOf(m), nullptr) << "changed on error: " << m.Name;
    }
  }
}

}  // namespace
}  // namespace dmzproxy::gateway
