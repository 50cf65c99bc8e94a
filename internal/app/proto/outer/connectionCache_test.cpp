/*
 * Checks the connection cache alone and then together with the Router that fills and prunes it.
 * RecordingDial stands in for the real dial and counts attempts, which is how the tests tell a
 * reused connection from a new one. The router tests edit a small in-memory fleet between calls
 * and look at the returned route, the cache's contents and the captured log lines.
 */
#include "internal/app/proto/outer/connectionCache.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "internal/app/proto/outer/router.h"
#include "internal/app/proto/outer/testLog.h"

namespace dmzproxy::outer {
namespace {

using services::ServiceID;
using services::ServiceType;

// Builds a fleet entry with only the address and kind that matter to routing. The status defaults
// to critical, so the router tests also show that health does not stop a route.
std::shared_ptr<services::Service> newServer(std::string host, int64_t grpcPort, ServiceType type,
                                             std::string_view status = services::kStatusCritical) {
  auto s = std::make_shared<services::Service>(
      std::move(host), grpcPort, type, services::Meta{}, services::HealthCheck{},
      std::make_shared<const services::ProxyAddresses>(), "dc-1");
  s->Status.Store(status);
  return s;
}

// A dial that records its targets and fails while `failWith` is set.
struct RecordingDial {
  std::mutex lock;
  std::vector<std::string> targets;
  // Read under the lock by the dial but set by the tests without it, so change it only while no
  // dial can be running.
  std::string failWith;

  DialFunc Func() {
    // Captures `this`, so the RecordingDial must outlive every function it hands out.
    return [this](const std::string& target) -> Result<Connection> {
      std::lock_guard<std::mutex> hold(lock);
      // Recorded before the failure check, so failed attempts count as well.
      targets.push_back(target);
      if (!failWith.empty()) {
        return Status::Error(failWith);
      }
      return Connection(std::make_shared<const gateway::ChannelPool>(
          target, grpc::InsecureChannelCredentials(), 1));
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(lock);
    return targets.size();
  }
};

TEST(DialTargetTest, HostColonPortWithIPv6LiteralsInBrackets) {
  struct Case {
    const char* host;
    int64_t port;
    const char* target;
  } cases[] = {
      {"10.1.2.3", 50051, "10.1.2.3:50051"},
      {"media.example", 7, "media.example:7"},
      {"::1", 50051, "[::1]:50051"},
      {"fe80::1%eth0", 9000, "[fe80::1%eth0]:9000"},
      {"[::1]", 5, "[::1]:5"},
      {"", 80, ":80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(DialTarget(c.host, c.port), c.target);
  }
}

// Sixteen threads ask for the same missing identifier at once; whichever gets the exclusive lock
// first dials, and the others find its entry on the first or second lookup.
TEST(ConnectionCacheTest, ConcurrentFirstCallsDialOnceAndShareTheConnection) {
  ConnectionCache cache;
  RecordingDial dial;
  auto func = dial.Func();
  const ServiceID id("10.0.0.1:80_x");
  constexpr int kCallers = 16;
  // Sized up front so that each thread writes its own element and needs no lock.
  std::vector<Connection> got(kCallers);
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      // Holds the threads until all have been created, which makes their first lookups more likely
      // to overlap.
      while (!go.load()) {
        std::this_thread::yield();
      }
      auto conn = cache.GetOrDial(id, [&] { return func("10.0.0.1:5"); });
      ASSERT_TRUE(conn.ok());
      got[i] = *conn;
    });
  }
  go.store(true);
  for (auto& t : callers) {
    t.join();
  }
  EXPECT_EQ(dial.Count(), 1u);
  for (const auto& conn : got) {
    EXPECT_EQ(conn, got[0]);
  }
  EXPECT_EQ(cache.Get(id), got[0]);
  EXPECT_EQ(cache.Get(ServiceID("other")), nullptr);
}

// An error must not be cached, otherwise one bad dial would block the identifier until somebody
// removed it.
TEST(ConnectionCacheTest, FailedDialLeavesNothingAndIsRetried) {
  ConnectionCache cache;
  RecordingDial dial;
  auto func = dial.Func();
  const ServiceID id("a");
  dial.failWith = "bad target";
  auto failed = cache.GetOrDial(id, [&] { return func("t"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().message(), "bad target");
  EXPECT_EQ(cache.Size(), 0u);

  dial.failWith.clear();
  ASSERT_TRUE(cache.GetOrDial(id, [&] { return func("t"); }).ok());
  ASSERT_TRUE(cache.GetOrDial(id, [&] { return func("t"); }).ok());
  // Three GetOrDial calls but two dials: the failure, the successful retry, and a last call served
  // from the cache.
  EXPECT_EQ(dial.Count(), 2u);
  EXPECT_EQ(cache.Size(), 1u);
}

// A router over a fleet the test edits, with the SFU texts.
class OuterRouterTest : public ::testing::Test {
 protected:
  OuterRouterTest()
      : router(
            ServiceType::Sfu,
            {.NotFoundLog = "sfu StartEvent sfu not found: ",
             .NotFound = "sfu service not found",
             .DialFailedLog = "sfu StartEvent sfu client create failed with err: "},
            [this](ServiceType type,
                   const ServiceID& id) -> std::shared_ptr<const services::Service> {
              // Locked for the lookup only; the returned shared pointer keeps the server alive
              // even if the test drops it afterwards.
              std::lock_guard<std::mutex> hold(fleetLock);
              // The kind is part of the key, so an audio hub's identifier is not found when the
              // router asks for an SFU.
              auto it = fleet.find({type, id.String()});
              return it == fleet.end() ? nullptr : it->second;
            },
            cache, dial.Func(), log.Logger()) {}

  void Enter(ServiceType type, const std::string& id, std::shared_ptr<services::Service> s) {
    std::lock_guard<std::mutex> hold(fleetLock);
    fleet[{type, id}] = std::move(s);
  }
  void Drop(ServiceType type, const std::string& id) {
    std::lock_guard<std::mutex> hold(fleetLock);
    fleet.erase({type, id});
  }

  std::mutex fleetLock;
  std::map<std::pair<ServiceType, std::string>, std::shared_ptr<services::Service>> fleet;
  std::shared_ptr<ConnectionCache> cache = std::make_shared<ConnectionCache>();
  RecordingDial dial;
  testing::LogLines log;
  // Declared last because members are initialised in declaration order and the router's
  // constructor takes the cache, the dial and the logger above; its lookup also uses the fleet and
  // its lock.
  Router router;
};

TEST_F(OuterRouterTest, DialsTheFleetAddressOnceAndReusesIt) {
  // A critical server is routed to all the same.
  Enter(ServiceType::Sfu, "sfu-1", newServer("10.1.2.3", 50051, ServiceType::Sfu));
  Route first = router.RouteTo("sfu-1");
  ASSERT_TRUE(first.Status.ok()) << first.Status.error_message();
  Route second = router.RouteTo("sfu-1");
  ASSERT_TRUE(second.Status.ok());
  EXPECT_EQ(first.Conn, second.Conn);
  // An assertion rather than an expectation, since the next line indexes the first target.
  ASSERT_EQ(dial.Count(), 1u);
  EXPECT_EQ(dial.targets[0], "10.1.2.3:50051");
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(OuterRouterTest, RefusesWhatTheFleetDoesNotHoldAndDropsItsConnection) {
  Enter(ServiceType::Sfu, "sfu-1", newServer("h", 1, ServiceType::Sfu));
  // Held by the fleet, but as another kind.
  Enter(ServiceType::AudioHub, "hub-1", newServer("h", 2, ServiceType::AudioHub));
  ASSERT_TRUE(router.RouteTo("sfu-1").Status.ok());
  Drop(ServiceType::Sfu, "sfu-1");

  // Three ways to be unknown: dropped after a successful call, held under another kind, and empty.
  // All get the same answer, and the log line ends with the identifier as sent.
  for (const std::string id : {"sfu-1", "hub-1", ""}) {
    SCOPED_TRACE(id);
    log.Clear();
    Route r = router.RouteTo(id);
    EXPECT_EQ(r.Status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(r.Status.error_message(), "sfu service not found");
    EXPECT_EQ(r.Conn, nullptr);
    EXPECT_EQ(log.Matching({"\"level\":\"[WARN]\"",
                            "\"msg\":\"sfu StartEvent sfu not found: " + id + "\""})
                  .size(),
              1u)
        << ::testing::PrintToString(log.Lines());
  }
  // The one dial is from the accepted call before the drop; no refused call reached the dial.
  EXPECT_EQ(dial.Count(), 1u);
  // The refused identifier's connection is gone from the cache.
  EXPECT_EQ(cache->Size(), 0u);
}

// A server whose version changed is held under a new identifier: its first call dials anew and
// the old connection leaves the cache; a call that still holds the old one keeps it.
TEST_F(OuterRouterTest, ANewDialDropsTheConnectionsOfIdentifiersTheFleetDropped) {
  Enter(ServiceType::Sfu, "sfu-1_v1", newServer("h", 1, ServiceType::Sfu));
  Enter(ServiceType::Sfu, "sfu-2_v1", newServer("h", 2, ServiceType::Sfu));
  Route old = router.RouteTo("sfu-1_v1");
  ASSERT_TRUE(old.Status.ok());
  ASSERT_TRUE(router.RouteTo("sfu-2_v1").Status.ok());
  // Each round replaces sfu-1 by its next version while sfu-2 stays, so the cache must hold two
  // entries every time instead of growing to 31.
  for (int version = 2; version <= 30; ++version) {
    SCOPED_TRACE(version);
    Drop(ServiceType::Sfu, "sfu-1_v" + std::to_string(version - 1));
    Enter(ServiceType::Sfu, "sfu-1_v" + std::to_string(version),
          newServer("h", 1, ServiceType::Sfu));
    ASSERT_TRUE(router.RouteTo("sfu-1_v" + std::to_string(version)).Status.ok());
    std::vector<ServiceID> ids = cache->IDs();
    // IDs gives no order, so the identifiers are sorted before the comparison.
    std::sort(ids.begin(), ids.end(),
              [](const ServiceID& a, const ServiceID& b) { return a.String() < b.String(); });
    EXPECT_EQ(ids, (std::vector<ServiceID>{ServiceID("sfu-1_v" + std::to_string(version)),
                                           ServiceID("sfu-2_v1")}));
  }
  // Two dials before the loop plus one for each of versions 2 to 30, that is 2 + 29 = 31; sfu-2 is
  // never dialled again.
  EXPECT_EQ(dial.Count(), 31u);
  EXPECT_NE(old.Conn, nullptr);
  // The route held here is the last owner, which proves that the cache let go of the old
  // connection without ending it for its user.
  EXPECT_EQ(old.Conn.use_count(), 1);
}

TEST_F(OuterRouterTest, AnIdentifierOfMegabytesIsLoggedCut) {
  // 3 << 20 is 3145728, the byte count expected in the log line after the first 1024 characters.
  const std::string id(3 << 20, 'x');
  Route r = router.RouteTo(id);
  EXPECT_EQ(r.Status.error_message(), "sfu service not found");
  auto lines = log.Matching({"\"msg\":\"sfu StartEvent sfu not found: " + std::string(1024, 'x') +
                             "... (3145728 bytes)\""});
  ASSERT_EQ(lines.size(), 1u) << log.Lines().size();
  // Leaves room for the cut identifier and the line's other fields, but not for a second copy of
  // it.
  EXPECT_LT(lines[0].size(), 2048u);
}

TEST_F(OuterRouterTest, DialFailureAnswersInternalWithTheErrorsText) {
  Enter(ServiceType::Sfu, "sfu-1", newServer("h", 1, ServiceType::Sfu));
  dial.failWith = "dns resolution failed for h:1";
  Route r = router.RouteTo("sfu-1");
  EXPECT_EQ(r.Status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(r.Status.error_message(), "dns resolution failed for h:1");
  EXPECT_EQ(log.Matching({"\"level\":\"[WARN]\"",
                          "\"msg\":\"sfu StartEvent sfu client create failed with err: dns "
                          "resolution failed for h:1\""})
                .size(),
            1u)
      << ::testing::PrintToString(log.Lines());
  // The failed dial left no entry, so once the error is cleared the same identifier dials again,
  // making two attempts in total.
  EXPECT_EQ(cache->Size(), 0u);

  dial.failWith.clear();
  EXPECT_TRUE(router.RouteTo("sfu-1").Status.ok());
  EXPECT_EQ(dial.Count(), 2u);
}

}  // namespace
}  // namespace dmzproxy::outer
