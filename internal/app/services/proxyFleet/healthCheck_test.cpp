/*
 * Runs health checks, registrations and the run loop of a proxy fleet against a scripted prober,
 * receiver, clock and log, and checks the statuses, log lines and receiver calls that follow. Most
 * tests fill config and script the prober, call Load to build the fleet, then call
 * DoServiceHealthCheck by hand. A check hands its registration to another thread, so tests call
 * WaitForRegistrationOutcomes, with the total expected since the test began, before they read the
 * receiver or the log. A version must be scripted before Load to become part of the service's
 * first identifier.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/app/services/proxyFleet/proxyFleet.h"
#include "internal/app/services/proxyFleet/testFakes.h"

namespace dmzproxy::services {
namespace {

using fleettest::FakeClock;
using fleettest::FleetFixture;
using fleettest::ReceivedCall;
using std::chrono::milliseconds;
using Json = nlohmann::json;

// The config, prober, receiver, log, clock and fleet are shared by all steps of a test. Log lines
// and receiver calls pile up across repeated Load calls, so tests with several cases filter by
// address or compare with a count taken beforehand.
class HealthCheckTest : public FleetFixture {
 protected:
  // A wrong size is reported with EXPECT, which does not stop the test, so an empty map has to
  // give null rather than dereference begin(). A caller that goes on to use the pointer can stop
  // there with ASSERT_TRUE.
  std::shared_ptr<Service> only(const ServiceMap& map) {
    EXPECT_EQ(map.size(), 1u);
    return map.empty() ? nullptr : map.begin()->second;
  }
  // The lines with message `msg` written by the checks of the server at `addr`.
  std::vector<Json> checkLines(const std::string& msg, const std::string& addr) {
    std::vector<Json> out;
    for (const Json& line : logs.With(msg)) {
      // The default given to value() makes lines without this key drop out instead of throwing.
      // The key must be spelt exactly as the log lines carry it.
      if (line.value("heath check addr", "") == addr) out.push_back(line);
    }
    return out;
  }
  // Keeps the order of the repeated field, so that one comparison covers names, values and their
  // order.
  static std::vector<std::pair<std::string, std::string>> metaOf(
      const dmz_receiver::RegisterServiceRequest& r) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : r.meta()) out.emplace_back(m.name(), m.value());
    return out;
  }
};

// Registration is due when the elapsed time is greater than the interval, not equal to it. Each of
// the two times is cut to whole milliseconds before the subtraction; cutting only the difference
// would fail one of the rows.
TEST(RegistrationDueTest, StrictlyMoreThanTheIntervalInWholeMilliseconds) {
  using namespace std::chrono;
  // A start on a whole millisecond, so the microsecond offsets in the rows are the only fractions.
  const system_clock::time_point t0(milliseconds(1'700'000'000'000));
  // The row "cut off, 1 ms more" settles where the cut happens. The last time, 0.999 ms, becomes 0
  // and the present time is 60001, so 60001 > 60000 and registration is due. Cutting the
  // difference of 60000.001 instead would give 60000 and no registration.
  const struct {
    const char* name;
    system_clock::time_point last;
    system_clock::time_point now;
    int64_t frequency;
    bool want;
  } cases[] = {
      {"never registered", Service::kNeverRegistered, t0, 60'000, true},
      {"exactly the interval", t0, t0 + milliseconds(60'000), 60'000, false},
      {"1 ms more", t0, t0 + milliseconds(60'001), 60'000, true},
      {"less", t0, t0 + milliseconds(59'999), 60'000, false},
      {"fractions are cut off", t0 + microseconds(999),
       t0 + milliseconds(60'000) + microseconds(500), 60'000, false},
      {"cut off, 1 ms more", t0 + microseconds(999), t0 + milliseconds(60'001), 60'000, true},
      {"frequency 0, same millisecond", t0, t0 + microseconds(900), 0, false},
      {"frequency 0, next millisecond", t0, t0 + milliseconds(1), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::RegistrationDue(c.now, c.last, c.frequency), c.want);
  }
}

// A failed check adds one to the fault counter and a passing one sets it back to 0. The status
// becomes critical when the counter reaches the limit: with limit 3 the first two failures in a
// row leave it passing and the third changes it. A success in between starts the count again.
TEST_F(HealthCheckTest, StatusFollowsChecksAndFaultLimit) {
  struct Step {
    bool ok;
    const char* status;
    uint32_t counter;
    // The old status may equal the new one: a further failure at or above the limit logs critical
    // to critical again, while a pass on a passing service logs nothing.
    const char* changedFrom;  // old status of the "change status" line; nullptr: no line
  };
  // Limit 0 acts like limit 1, because the first failure already brings the counter to 1. Its
  // first step starts from critical, the status a service has after loading, so even that failure
  // writes a line.
  const struct {
    uint32_t limit;
    std::vector<Step> steps;
  } cases[] = {
      {3,
       {{true, "passing", 0, "critical"},
        {false, "passing", 1, nullptr},
        {false, "passing", 2, nullptr},
        {true, "passing", 0, nullptr},
        {false, "passing", 1, nullptr},
        {false, "passing", 2, nullptr},
        {false, "critical", 3, "passing"},
        {false, "critical", 4, "critical"},
        {true, "passing", 0, "critical"}}},
      {1,
       {{true, "passing", 0, "critical"},
        {false, "critical", 1, "passing"},
        {false, "critical", 2, "critical"},
        {true, "passing", 0, "critical"}}},
      {0,
       {{false, "critical", 1, "critical"},
        {true, "passing", 0, "critical"},
        {false, "critical", 1, "passing"}}},
  };
  // The cases use ports 101, 102 and 103. The log is kept from case to case, and checkLines can
  // tell the cases apart only by address.
  int port = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE("faultLimit " + std::to_string(c.limit));
    const std::string addr = "10.0.0.1:" + std::to_string(++port);
    // The limit and the entry have to be in config before Load, which builds the fleet for this
    // case from them.
    config.InnerHealthChecker.FaultLimit = c.limit;
    config.Sfus = {Entry("10.0.0.1", port, "tcp")};
    auto service = only(Load()->SfusCopy());
    ASSERT_TRUE(service);
    const std::string id = service->ID().String();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      prober->SetTCP(addr, step.ok ? OkStatus() : Status::Error("dial tcp " + addr + ": boom"));
      // Earlier steps of the same case left lines for this address, so only the growth in their
      // number tells what this step wrote.
      const size_t changesBefore = checkLines("change status", addr).size();
      fleet->DoServiceHealthCheck(service);
      EXPECT_EQ(service->Status.Load(), step.status);
      EXPECT_EQ(service->FaultCounter.load(), step.counter);
      const std::vector<Json> changes = checkLines("change status", addr);
      // Without a new line, changes.back() would be the line of an earlier step, so the field
      // checks below are skipped.
      if (step.changedFrom == nullptr) {
        EXPECT_EQ(changes.size(), changesBefore);
        continue;
      }
      // This must stop the test on failure, because back() on an empty vector is undefined.
      ASSERT_EQ(changes.size(), changesBefore + 1);
      const Json& line = changes.back();
      EXPECT_EQ(line["level"], "[INFO]");
      EXPECT_EQ(line["old status"], step.changedFrom);
      EXPECT_EQ(line["new status"], step.status);
      EXPECT_EQ(line["type"], "Sfu");
      EXPECT_EQ(line["serviceID"], id);
    }
    // Each case has at least one failing step, so there must be a warning. It shows the prober's
    // own error text behind a prefix naming the kind of check.
    const std::vector<Json> warnings =
        checkLines("tcp connection err: dial tcp " + addr + ": boom", addr);
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings[0]["level"], "[WARN]");
  }
}

// Gives each connection type its own way to fail and expects exactly one start line and one
// warning per check. The types are compared exactly: "HTTP" in capitals is as unknown as "udp".
TEST_F(HealthCheckTest, FailedChecksLogTheirCause) {
  const struct {
    const char* connectionType;
    const char* want;
  } cases[] = {
      {"tcp", "tcp connection err: dial tcp 10.0.0.2:1: connect: connection refused"},
      {"http", "do request err: Get \"http://10.0.0.2:2/service-info\": context deadline exceeded"},
      {"", "connection err: unknown connection type"},
      {"HTTP", "connection err: unknown connection type"},
      {"udp", "connection err: unknown connection type"},
  };
  // One failed check is then enough to reach the limit.
  config.InnerHealthChecker.FaultLimit = 1;
  for (size_t i = 0; i < std::size(cases); ++i) {
    config.Recorders.push_back(
        Entry("10.0.0.2", static_cast<int64_t>(i + 1), cases[i].connectionType));
  }
  prober->SetTCP("10.0.0.2:1", Status::Error("dial tcp 10.0.0.2:1: connect: connection refused"));
  // The scripted http error is already the full message, so this row shows that it is logged
  // unchanged. The tcp script above lacks the prefix, which the check adds itself.
  prober->SetInfo("10.0.0.2:2", Status::Error(cases[1].want));
  Load();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].connectionType);
    const std::string addr = "10.0.0.2:" + std::to_string(i + 1);
    std::shared_ptr<Service> service;
    // The map is keyed by service identifier, so the row's service has to be searched for by the
    // address it is checked at.
    for (auto& [id, s] : fleet->RecordersCopy()) {
      if (s->HealthCheckAddr() == addr) service = s;
    }
    ASSERT_TRUE(service);
    fleet->DoServiceHealthCheck(service);
    EXPECT_EQ(service->Status.Load(), "critical");
    const std::vector<Json> starts = checkLines(
        std::string("service: Recorder, connectionType: ") + cases[i].connectionType, addr);
    // The start line is written before the outcome is known, also for a type that cannot be
    // checked.
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["level"], "[DEBUG]");
    const std::vector<Json> warnings = checkLines(cases[i].want, addr);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["level"], "[WARN]");
    EXPECT_EQ(warnings[0]["type"], "Recorder");
    EXPECT_EQ(warnings[0]["serviceID"], service->ID().String());
  }
  EXPECT_EQ(receiver.Calls().size(), 0u) << "a failure neither registers nor deregisters";
}

// A tcp service keeps the version read while loading. The prober would answer 9.9 by the time of
// the check, yet the count of info calls stays at 1, the one made by Load, and the registration
// carries the identifier built from 4.2.
TEST_F(HealthCheckTest, TcpServerRegistersWithTheVersionLearntAtLoad) {
  config.Sfus = {Entry("10.0.0.3", 81, "tcp", 7001)};
  prober->SetVersion("10.0.0.3:81", "4.2");
  prober->SetTCP("10.0.0.3:81", OkStatus());
  auto service = only(Load()->SfusCopy());
  ASSERT_TRUE(service);
  prober->SetVersion("10.0.0.3:81", "9.9");  // a tcp check never asks
  fleet->DoServiceHealthCheck(service);
  EXPECT_EQ(service->Status.Load(), "passing");
  // The status is already passing when the check returns, but the registration may still be under
  // way. The attempt time, the request and the log line are read only after this wait.
  ASSERT_TRUE(WaitForRegistrationOutcomes(1));
  EXPECT_EQ(prober->InfoCalls("10.0.0.3:81"), 1);
  EXPECT_EQ(service->Version.Load(), "4.2");
  // Nothing moves the clock in this test, so the stored attempt time must match exactly.
  EXPECT_EQ(service->LastRegistrationAt.load(), clock->Now());

  const std::vector<ReceivedCall> registrations = receiver.Registrations();
  ASSERT_EQ(registrations.size(), 1u);
  // The reference points into the local vector, which must stay alive as long as it is used.
  const dmz_receiver::RegisterServiceRequest& r = registrations[0].registration;
  EXPECT_EQ(r.serviceid(), SfuID("10.0.0.3", 81, "4.2").String());
  const std::vector<Json> ok = logs.With("reRegister OK");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]["level"], "[INFO]");
  EXPECT_EQ(ok[0]["status"], "passing");
  EXPECT_EQ(ok[0]["heath check addr"], "10.0.0.3:81");
  EXPECT_EQ(ok[0]["serviceID"], r.serviceid());
}

// Loads six services of four kinds into one fleet, registers each by a direct call and compares
// the whole request. The kinds differ in service type and in the metadata that follows the common
// pairs.
TEST_F(HealthCheckTest, RegistrationRequestPerKind) {
  turnserver::TurnServer first;
  first.Addresses = "turn:10.0.0.9:3478";
  first.AuthSecret = "turn-secret-1";
  first.Organization = "org-1";
  // The second server differs from the first in its secret and its masks, so server_0 and server_1
  // in swapped order would be noticed.
  turnserver::TurnServer second = first;
  second.AuthSecret = "turn-secret-2";
  second.OnlyForIPMasks = std::vector<std::string>{"10.0.0.0/8"};

  config.AllProxyGrpcOuterAddresses =
      std::vector<configs::ProxyGRPCOuterAddress>{{"p1.example", 443}, {"p2.example", 8443}};
  // The second argument is the port that is checked, the last the one announced to the receiver:
  // this service is probed at 80 and registered with destination port 9001.
  config.Sfus = {Entry("10.1.0.1", 80, "http", 9001)};
  configs::SIPServiceMeta sipMeta{true, std::vector<std::string>{"a", "b"}};
  configs::SIPServerService sip;
  // Assigning through the base reference replaces only the common part. Meta keeps its earlier
  // value, so each reuse of the object below has to decide whether to change it.
  static_cast<configs::Service&>(sip) = Entry("10.1.0.2", 80, "http", 9002);
  sip.Meta = sipMeta;
  config.SIPServers = {sip};
  // The object still holds sipMeta here, and the translator is nevertheless expected to register
  // with the common pairs alone.
  static_cast<configs::Service&>(sip) = Entry("10.1.0.3", 80, "http", 9003);
  config.SIPTranslators = {sip};
  static_cast<configs::Service&>(sip) = Entry("10.1.0.4", 80, "http", 9004);
  // A default meta is not the same as none: both SIP pairs are still sent, with "false" and an
  // empty list.
  sip.Meta = configs::SIPServiceMeta{};
  config.SIPServers.push_back(sip);
  configs::TurnService turn;
  static_cast<configs::Service&>(turn) = Entry("10.1.0.5", 80, "http", 9005);
  turn.Meta = configs::TurnServers{first, second};
  config.Turns = {turn};
  static_cast<configs::Service&>(turn) = Entry("10.1.0.6", 80, "http", 9006);
  // Without meta a TURN service registers with just the common pairs and no server entries.
  turn.Meta = std::nullopt;
  config.Turns.push_back(turn);
  for (const char* host :
       {"10.1.0.1", "10.1.0.2", "10.1.0.3", "10.1.0.4", "10.1.0.5", "10.1.0.6"}) {
    // The versions have to be in place before Load, because the "version" pair and the identifiers
    // are taken from what is learnt there.
    prober->SetVersion(std::string(host) + ":80", "1.0");
  }
  Load();

  using Meta = std::vector<std::pair<std::string, std::string>>;
  // These two pairs begin the metadata of each kind, in this order. The kind's own pairs come
  // after them.
  const Meta common = {{"version", "1.0"}, {"logical_datacenter", "dc-1"}};
  const struct {
    const char* host;
    dmz_receiver::ServiceType type;
    int grpcPort;
    Meta meta;
  } cases[] = {
      {"10.1.0.1", dmz_receiver::Sfu, 9001, common},
      {"10.1.0.2",
       dmz_receiver::SipServer,
       9002,
       {common[0], common[1], {"is_outgoing_calls_enabled", "true"}, {"organizations", "a,b"}}},
      {"10.1.0.3", dmz_receiver::SipTranslator, 9003, common},
      {"10.1.0.4",
       dmz_receiver::SipServer,
       9004,
       {common[0], common[1], {"is_outgoing_calls_enabled", "false"}, {"organizations", ""}}},
      {"10.1.0.5",
       dmz_receiver::Turn,
       9005,
       {common[0], common[1], {"server_0", first.Marshal()}, {"server_1", second.Marshal()}}},
      {"10.1.0.6", dmz_receiver::Turn, 9006, common},
  };
  std::vector<std::shared_ptr<Service>> all;
  // The loop walks over copies of the maps. The shared pointers gathered in `all` keep the
  // services usable after those copies are gone.
  for (const ServiceMap& map : {fleet->SfusCopy(), fleet->SIPServerCopy(),
                                fleet->SIPTranslatorsCopy(), fleet->TurnsCopy()}) {
    for (const auto& [id, s] : map) all.push_back(s);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::shared_ptr<Service> service;
    for (const auto& s : all) {
      if (s->Host == c.host) service = s;
    }
    ASSERT_TRUE(service);
    const size_t before = receiver.Registrations().size();
    // The direct call returns after the receiver has answered, so the new request is already the
    // last one recorded and no wait is needed.
    ASSERT_TRUE(fleet->DoServiceRegister(*service).ok());
    const std::vector<ReceivedCall> registrations = receiver.Registrations();
    ASSERT_EQ(registrations.size(), before + 1);
    const dmz_receiver::RegisterServiceRequest& r = registrations.back().registration;
    EXPECT_EQ(r.orgid(), "org-1");
    EXPECT_EQ(r.serviceid(), service->ID().String());
    EXPECT_EQ(r.servicetype(), c.type);
    EXPECT_EQ(r.proxyhost(), "proxy.example");
    EXPECT_EQ(r.proxyport(), 8443);
    EXPECT_EQ(r.destinationhost(), c.host);
    EXPECT_EQ(r.destinationport(), c.grpcPort);
    EXPECT_EQ(metaOf(r), c.meta);
    // The size has to be certain before entries 0 and 1 are read by index.
    ASSERT_EQ(r.orgproxies_size(), 2);
    EXPECT_EQ(r.orgproxies(0).host(), "p1.example");
    EXPECT_EQ(r.orgproxies(0).port(), 443);
    EXPECT_EQ(r.orgproxies(1).host(), "p2.example");
    EXPECT_EQ(r.orgproxies(1).port(), 8443);
    // The text "err=<nil>" stands for success. The line contains the service's identifier, so
    // exactly one match is expected although six services register.
    const std::string line =
        "register service " + ServiceTypeName(c.type) + " " + service->ID().String() + " err=<nil>";
    const std::vector<Json> lines = logs.With(line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["logger"], "[DoServiceRegister]");
    EXPECT_EQ(lines[0]["level"], "[INFO]");
  }
  // The TURN records go to the receiver only: their secrets never reach the log.
  EXPECT_FALSE(logs.Contains("turn-secret"));

  // Without the address list: no OrgProxies.
  config.AllProxyGrpcOuterAddresses = std::nullopt;
  config.SIPServers.clear();
  config.SIPTranslators.clear();
  config.Turns.clear();
  auto sfu = only(Load()->SfusCopy());
  ASSERT_TRUE(fleet->DoServiceRegister(*sfu).ok());
  EXPECT_EQ(receiver.Registrations().back().registration.orgproxies_size(), 0);
  EXPECT_EQ(receiver.Registrations().back().serviceID, SfuID("10.1.0.1", 80, "1.0").String());
}

// Covers two failures at different stages: metadata that does not fit the service type, found
// before anything is sent, and a refusal that comes back from the receiver.
TEST_F(HealthCheckTest, RegistrationErrors) {
  // The config lists no services. The ones below are built by hand and given straight to
  // DoServiceRegister without being added to the fleet.
  auto fleetWithNothing = Load();
  const auto addresses = std::make_shared<const ProxyAddresses>();
  const HealthCheck check{utils::ConnectionType{"tcp"}, 1};
  // Meta is a variant. Holding nothing and holding another kind's value are both errors, each
  // worded after the kind that was needed.
  const struct {
    dmz_receiver::ServiceType type;
    services::Meta meta;
    const char* want;
  } wrongMeta[] = {
      {dmz_receiver::SipServer, std::monostate{}, "can't cast meta interface to SipMeta"},
      {dmz_receiver::Turn, configs::SIPServiceMeta{}, "can't cast meta interface to TurnMeta"},
  };
  for (const auto& c : wrongMeta) {
    SCOPED_TRACE(c.want);
    Service service("10.2.0.1", 1, c.type, c.meta, check, addresses, "dc-1");
    dmzproxy::Status got = fleetWithNothing->DoServiceRegister(service);
    EXPECT_EQ(got.message(), c.want);
    const std::vector<Json> lines = logs.With(c.want);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "[ERROR]");
    EXPECT_EQ(lines[0]["logger"], "[DoServiceRegister]");
  }
  // The metadata is examined first, so neither of the two attempts reached the receiver.
  EXPECT_EQ(receiver.Calls().size(), 0u);

  // The receiver refuses: the check's registration task logs the error, the status stays.
  config.Sfus = {Entry("10.2.0.2", 80, "tcp")};
  prober->SetTCP("10.2.0.2:80", OkStatus());
  // The refusal must be set before the check, because the registration starts on another thread as
  // soon as the check passes.
  receiver.FailRegistrations(grpc::Status(grpc::StatusCode::UNAVAILABLE, "receiver down"));
  auto service = only(Load()->SfusCopy());
  fleet->DoServiceHealthCheck(service);
  ASSERT_TRUE(WaitForRegistrationOutcomes(1));
  // The log shows a gRPC failure as its code name followed by its description.
  const std::string error = "rpc error: code = Unavailable desc = receiver down";
  const std::vector<Json> failed = logs.With("reRegister err");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "[WARN]");
  EXPECT_EQ(failed[0]["status"], "passing");
  EXPECT_EQ(failed[0]["err"], error);
  // One failed attempt appears twice in the log: here as the registration's own line, and above as
  // the warning of the task that started it.
  EXPECT_EQ(logs.With("register service Sfu " + service->ID().String() + " err=" + error).size(),
            1u);
  EXPECT_EQ(service->Status.Load(), "passing");
  // The time of the attempt is kept even though it failed.
  EXPECT_EQ(service->LastRegistrationAt.load(), clock->Now());
}

// With re-registration on and an interval of 60000 ms, a passing service registers again at 60001
// ms after the last attempt, but not at 60000.
TEST_F(HealthCheckTest, ReRegistersOnlyAfterTheInterval) {
  config.InnerHealthChecker.ReRegister = {true, 60'000};
  config.Sfus = {Entry("10.3.0.1", 80, "tcp")};
  prober->SetTCP("10.3.0.1:80", OkStatus());
  auto service = only(Load()->SfusCopy());
  // The first check registers whatever the interval, since the service has no earlier attempt.
  fleet->DoServiceHealthCheck(service);
  ASSERT_TRUE(WaitForRegistrationOutcomes(1));
  const auto firstAttempt = clock->Now();
  ASSERT_EQ(service->LastRegistrationAt.load(), firstAttempt);

  clock->Advance(milliseconds(60'000));
  fleet->DoServiceHealthCheck(service);
  // That nothing happens can only be shown by waiting. This allows 300 ms of real time for a call
  // beyond the 1 already made, while the test's clock stands still.
  EXPECT_FALSE(receiver.MoreCallsWithin(1, milliseconds(300))) << "registered at the interval";

  clock->Advance(milliseconds(1));
  fleet->DoServiceHealthCheck(service);
  ASSERT_TRUE(WaitForRegistrationOutcomes(2));
  EXPECT_EQ(receiver.Registrations().size(), 2u);
  // The interval starts anew from the second attempt: 60000 and then 1 ms were added to the clock.
  EXPECT_EQ(service->LastRegistrationAt.load(), firstAttempt + milliseconds(60'001));
  // Re-registration logs nothing but the registration's own lines.
  EXPECT_EQ(logs.With("change status").size(), 1u);
}

// With re-registration off, a passing check still repeats the registration until one succeeds. The
// clock is never moved here, so the repeat does not wait for the interval either.
TEST_F(HealthCheckTest, FailedRegistrationIsRepeatedWithoutReRegistration) {
  config.InnerHealthChecker.ReRegister = {false, 60'000};
  config.Sfus = {Entry("10.3.0.2", 80, "tcp")};
  prober->SetTCP("10.3.0.2:80", OkStatus());
  auto service = only(Load()->SfusCopy());
  receiver.FailRegistrations(grpc::Status(grpc::StatusCode::UNAVAILABLE, "receiver down"));
  fleet->DoServiceHealthCheck(service);
  ASSERT_TRUE(WaitForRegistrationOutcomes(1));
  ASSERT_EQ(logs.With("reRegister err").size(), 1u);

  // An OK status ends the scripted refusals.
  receiver.FailRegistrations(grpc::Status::OK);
  fleet->DoServiceHealthCheck(service);
  ASSERT_TRUE(WaitForRegistrationOutcomes(2));
  EXPECT_EQ(logs.With("reRegister OK").size(), 1u);

  // Once a registration has succeeded, passing checks add no traffic.
  fleet->DoServiceHealthCheck(service);
  fleet->DoServiceHealthCheck(service);
  // The 2 calls are the refused one and the accepted one. The two further checks must not add a
  // third.
  EXPECT_FALSE(receiver.MoreCallsWithin(2, milliseconds(300)));
  EXPECT_EQ(service->Status.Load(), "passing");
}

// An http check that meets a new version moves the service to a new identifier. It takes the old
// key out of the fleet, adds the new one, deregisters the old identifier and then registers the
// new one as if the service had just come up.
TEST_F(HealthCheckTest, VersionChangeSequence) {
  config.Sfus = {Entry("10.4.0.1", 80, "http")};
  prober->SetVersion("10.4.0.1:80", "1.0");
  auto service = only(Load()->SfusCopy());
  const ServiceID oldID = SfuID("10.4.0.1", 80, "1.0");
  const ServiceID newID = SfuID("10.4.0.1", 80, "2.0");
  ASSERT_EQ(service->ID(), oldID);
  // Registers the old identifier first, so the receiver's calls begin with a known entry.
  fleet->DoServiceHealthCheck(service);
  ASSERT_TRUE(WaitForRegistrationOutcomes(1));

  prober->SetVersion("10.4.0.1:80", "2.0");
  // The wait above has to come first. Otherwise late lines of the first registration would land
  // behind the mark and spoil the sequence.
  const size_t mark = logs.Lines().size();
  fleet->DoServiceHealthCheck(service);
  // The fleet holds the record under its new identifier only, before any registration.
  EXPECT_EQ(fleet->GetSfu(oldID), nullptr);
  // The same object is found under the new key: the record is moved, not replaced by another.
  EXPECT_EQ(fleet->GetSfu(newID), service);
  EXPECT_EQ(service->Version.Load(), "2.0");
  EXPECT_EQ(service->Status.Load(), "passing");
  ASSERT_TRUE(WaitForRegistrationOutcomes(2));

  std::vector<Json> lines = logs.Lines();
  lines.erase(lines.begin(), lines.begin() + static_cast<long>(mark));
  std::vector<std::string> sequence;
  for (const Json& line : lines) {
    // Debug lines, such as the start of each check, are not part of the sequence under test.
    if (line["level"] == "[DEBUG]") continue;
    // A line without a logger gives an empty name, which is why some of the expected texts begin
    // with a space.
    sequence.push_back(line.value("logger", "") + " " + line.value("msg", ""));
  }
  const std::vector<std::string> want = {
      "[ProxyFleet.removeService] removed service Sfu id=" + oldID.String(),
      "[ProxyFleet.addService] added service Sfu id=" + newID.String(),
      " change status",
      "[DoServiceRegister] register service Sfu " + newID.String() + " err=<nil>",
      " reRegister OK",
  };
  EXPECT_EQ(sequence, want);
  const Json change = logs.With("change status").back();
  // The service was passing before this check, so an old status of critical shows that the version
  // change had set it back. The step to passing then leads to the new registration.
  EXPECT_EQ(change["old status"], "critical");
  EXPECT_EQ(change["new status"], "passing");
  EXPECT_EQ(change["serviceID"], oldID.String()) << "the check's pairs keep the old identifier";

  const std::vector<ReceivedCall> calls = receiver.Calls();
  // The deregistration lies between the two registrations, so the receiver has dropped the old
  // identifier before it learns the new one.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, ReceivedCall::Register);
  EXPECT_EQ(calls[0].serviceID, oldID.String());
  EXPECT_EQ(calls[1].kind, ReceivedCall::Deregister);
  EXPECT_EQ(calls[1].serviceID, oldID.String());
  EXPECT_EQ(calls[1].deregistration.orgid(), "org-1");
  EXPECT_EQ(calls[1].deregistration.servicetype(), dmz_receiver::Sfu);
  EXPECT_EQ(calls[2].kind, ReceivedCall::Register);
  EXPECT_EQ(calls[2].serviceID, newID.String());
  EXPECT_EQ(metaOf(calls[2].registration)[0],
            std::make_pair(std::string("version"), std::string("2.0")));
}

// A service whose version cannot be read is still loaded, with an identifier built without one.
// The first answer then counts as a version change.
TEST_F(HealthCheckTest, VersionMissingAtLoadIsLearntByTheFirstCheck) {
  config.Sfus = {Entry("10.4.0.2", 80, "http")};
  auto service = only(Load()->SfusCopy());  // no answer at load
  // The address has nothing scripted yet, so the request made during Load fails with this text.
  const std::vector<Json> warned = logs.With("do request err: no script");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["logger"], "[NewService]");
  EXPECT_EQ(warned[0]["level"], "[WARN]");
  EXPECT_EQ(warned[0]["service type"], "Sfu");
  EXPECT_EQ(warned[0]["err"], "get service info err");
  EXPECT_EQ(service->Version.Load(), "");
  EXPECT_EQ(service->Status.Load(), "critical");

  prober->SetVersion("10.4.0.2:80", "3.0");
  fleet->DoServiceHealthCheck(service);
  ASSERT_TRUE(WaitForRegistrationOutcomes(1));
  const std::vector<ReceivedCall> calls = receiver.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The provisional identifier is deregistered although it was never registered, because the
  // version change follows the same path as any other.
  EXPECT_EQ(calls[0].kind, ReceivedCall::Deregister);
  EXPECT_EQ(calls[0].serviceID, SfuID("10.4.0.2", 80, "").String());
  EXPECT_EQ(calls[1].kind, ReceivedCall::Register);
  EXPECT_EQ(calls[1].serviceID, SfuID("10.4.0.2", 80, "3.0").String());
}

// Two overlapping checks that both see the new version leave one key, the current one, and
// deregister the old identifier once.
TEST_F(HealthCheckTest, OverlappingVersionChangesLeaveOneCurrentKey) {
  // How two threads interleave differs from run to run, so a single round would prove little.
  constexpr int kRounds = 200;
  std::vector<std::pair<ServiceID, ServiceID>> ids;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The receiver's calls and the log are kept for all rounds. A port of its own, 2000 to 2199,
    // gives each round identifiers that no other round uses.
    const int port = 2000 + round;
    const std::string addr = "10.5.0.1:" + std::to_string(port);
    config.Sfus = {Entry("10.5.0.1", port, "http")};
    prober->SetVersion(addr, "1");
    auto service = only(Load()->SfusCopy());
    ASSERT_TRUE(service);
    prober->SetVersion(addr, "2");
    // Holds back info answers until two requests are waiting, so both checks work from version 2
    // before either can act on it. It must come after Load, whose single request would find no
    // partner.
    prober->GateInfo(2);
    std::thread a([&] { fleet->DoServiceHealthCheck(service); });
    std::thread b([&] { fleet->DoServiceHealthCheck(service); });
    a.join();
    b.join();
    // The gate must be open again before the next round's Load, which asks alone.
    prober->GateInfo(0);

    const ServiceID oldID = SfuID("10.5.0.1", port, "1");
    const ServiceID newID = SfuID("10.5.0.1", port, "2");
    ids.emplace_back(oldID, newID);
    const ServiceMap sfus = fleet->SfusCopy();
    ASSERT_EQ(sfus.size(), 1u);
    EXPECT_EQ(sfus.begin()->first, newID);
    EXPECT_EQ(service->ID(), newID);
    ExpectKeysMatchRecords(*fleet);
    // The count is taken right after the joins without a wait, so a check has to have sent its
    // deregistration before it returns.
    size_t deregistrations = 0;
    for (const ReceivedCall& c : receiver.Deregistrations()) {
      if (c.serviceID == oldID.String()) ++deregistrations;
      EXPECT_NE(c.serviceID, newID.String()) << "the current identifier was deregistered";
    }
    EXPECT_EQ(deregistrations, 1u);
  }
  // Each step to passing starts a registration, and how many steps there are depends on how the
  // two checks overlapped. The number to wait for is therefore read from the log.
  size_t started = 0;
  for (const Json& line : logs.With("change status")) {
    if (line["new status"] == "passing") ++started;
  }
  ASSERT_TRUE(WaitForRegistrationOutcomes(started));
  // No identifier is registered after its deregistration.
  const std::vector<ReceivedCall> calls = receiver.Calls();
  // The calls are in order of arrival. Once an old identifier's deregistration has been seen, any
  // later registration of it is an error, while one before it is expected.
  for (const auto& [oldID, newID] : ids) {
    bool deregistered = false;
    for (const ReceivedCall& c : calls) {
      if (c.serviceID != oldID.String()) continue;
      if (c.kind == ReceivedCall::Deregister) deregistered = true;
      EXPECT_FALSE(deregistered && c.kind == ReceivedCall::Register) << oldID.String();
    }
  }
}

// A registration of the old identifier that is still in flight ends before that identifier's
// deregistration is sent.
TEST_F(HealthCheckTest, RegistrationInFlightEndsBeforeDeregistration) {
  config.Sfus = {Entry("10.6.0.1", 80, "http")};
  prober->SetVersion("10.6.0.1:80", "1");
  auto service = only(Load()->SfusCopy());
  // Registrations now stay open at the receiver until they are released. The check below still
  // returns, because its registration runs on another thread.
  receiver.HoldRegistrations();
  fleet->DoServiceHealthCheck(service);
  ASSERT_TRUE(receiver.WaitForHeld(1));

  prober->SetVersion("10.6.0.1:80", "2");
  // This check will block until the open registration has ended, and only the test's own thread
  // releases it. Called directly, it would wait for ever.
  std::thread check([&] { fleet->DoServiceHealthCheck(service); });
  // The line shows that the check has got as far as removing the old key. Silence from the
  // receiver after this point means that the check is waiting, not that it has yet to start.
  ASSERT_TRUE(logs.WaitFor("removed service Sfu id=" + SfuID("10.6.0.1", 80, "1").String()));
  EXPECT_FALSE(receiver.DeregistrationArrivesWithin(milliseconds(300)));
  receiver.ReleaseRegistrations();
  check.join();
  ASSERT_TRUE(WaitForRegistrationOutcomes(2));

  const std::vector<ReceivedCall> calls = receiver.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, ReceivedCall::Register);
  EXPECT_EQ(calls[0].serviceID, SfuID("10.6.0.1", 80, "1").String());
  EXPECT_EQ(calls[1].kind, ReceivedCall::Deregister);
  EXPECT_EQ(calls[1].serviceID, SfuID("10.6.0.1", 80, "1").String());
  EXPECT_EQ(calls[2].kind, ReceivedCall::Register);
  EXPECT_EQ(calls[2].serviceID, SfuID("10.6.0.1", 80, "2").String());
}

// Run makes a pass first and pauses afterwards. A period of 0 or below cannot be used for the
// pause: -5 gives a warning and a pause of 1000 ms, while 250 is taken as it is.
TEST_F(HealthCheckTest, RunPassesAtOnceThenEveryPeriod) {
  const struct {
    int64_t period;
    milliseconds wantSleep;
    bool wantWarning;
  } cases[] = {{250, milliseconds(250), false},
               {0, milliseconds(1000), true},
               {-5, milliseconds(1000), true}};
  // Threads of earlier cases live on and share the log, so each case is given addresses of its
  // own.
  int host = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("checkPeriod " + std::to_string(c.period));
    ++host;
    config.InnerHealthChecker.CheckPeriod = c.period;
    const std::string sfu = "10.7.0." + std::to_string(host);
    const std::string kms = "10.7.1." + std::to_string(host);
    config.Sfus = {Entry(sfu, 80, "tcp")};
    config.KmsServices = {Entry(kms, 80, "tcp")};
    prober->SetTCP(sfu + ":80", OkStatus());
    prober->SetTCP(kms + ":80", OkStatus());
    // The previous case's thread still sleeps on the old clock. A new one keeps its recorded
    // sleeps apart from those of this case.
    clock = std::make_shared<FakeClock>(clock->Now());
    auto runClock = clock;
    Load();
    // Run never returns: its thread keeps the fleet and its clock alive for the process.
    std::thread([f = fleet] { f->Run(); }).detach();
    EXPECT_EQ(runClock->WaitForSleeps(1), std::vector<milliseconds>{c.wantSleep});
    // The first pass checks every entry at once.
    EXPECT_TRUE(
        logs.WaitFor("service: Sfu, connectionType: tcp", "heath check addr", sfu + ":80", 1));
    EXPECT_TRUE(logs.WaitFor("service: KmsService, connectionType: tcp", "heath check addr",
                             kms + ":80", 1));
    // Ends one sleep, so exactly one more pass can run before the loop stops again.
    runClock->AllowPass();
    // The outer parentheses are needed because the macro would take the comma inside the braces as
    // the end of its first argument.
    EXPECT_EQ(runClock->WaitForSleeps(2), (std::vector<milliseconds>{c.wantSleep, c.wantSleep}));
    // Checks run on threads of their own and may log after the loop has gone to sleep again, hence
    // a wait for the second line instead of a plain count.
    EXPECT_TRUE(
        logs.WaitFor("service: Sfu, connectionType: tcp", "heath check addr", sfu + ":80", 2));
    EXPECT_TRUE(logs.WaitFor("service: KmsService, connectionType: tcp", "heath check addr",
                             kms + ":80", 2));
    const std::string warning = "checkPeriod " + std::to_string(c.period) +
                                " ms is not positive: checking every 1000 ms instead";
    // Two passes have run by now, so a count of 1 means that the warning is given once and not on
    // every pass.
    EXPECT_EQ(logs.With(warning).size(), c.wantWarning ? 1u : 0u);
  }
}

// A check that hangs does not hold back the next pass.
TEST_F(HealthCheckTest, SlowCheckDoesNotDelayTheNextPass) {
  config.Sfus = {Entry("10.8.0.1", 80, "http")};
  prober->SetVersion("10.8.0.1:80", "1");
  Load();
  prober->GateInfo(2);  // the first pass's request waits until the second pass's arrives
  std::thread([f = fleet] { f->Run(); }).detach();
  // The loop reaches its pause while the first check is still held at the gate, so it does not
  // wait for its checks to end.
  ASSERT_EQ(clock->WaitForSleeps(1).size(), 1u);
  clock->AllowPass();
  ASSERT_TRUE(logs.WaitFor("service: Sfu, connectionType: http", 2));
  EXPECT_EQ(clock->WaitForSleeps(2).size(), 2u);
  ASSERT_TRUE(WaitForRegistrationOutcomes(1));
  EXPECT_EQ(prober->InfoCalls("10.8.0.1:80"), 3);  // load, then one per pass
  prober->GateInfo(0);
}

// A pause that throws is logged, and the loop goes on with the next pass.
TEST_F(HealthCheckTest, APauseThatThrowsDoesNotEndTheLoop) {
  // Fails on the first pause only and passes later ones on to the inner clock, which the test then
  // controls as usual.
  class OnceThrowingClock final : public Clock {
   public:
    explicit OnceThrowingClock(std::shared_ptr<FakeClock> inner) : inner(std::move(inner)) {}
    std::chrono::system_clock::time_point Now() const override { return inner->Now(); }
    void SleepFor(std::chrono::milliseconds duration) override {
      // exchange returns the earlier value: false on the first call, which throws, and true from
      // then on.
      if (!thrown.exchange(true)) {
        throw std::runtime_error("clock broke");
      }
      inner->SleepFor(duration);
    }

   private:
    const std::shared_ptr<FakeClock> inner;
    std::atomic<bool> thrown{false};
  };
  config.Sfus = {Entry("10.9.0.1", 80, "tcp")};
  prober->SetTCP("10.9.0.1:80", OkStatus());
  // Load is not used here, because the fleet has to be given the wrapped clock.
  fleet = NewProxyFleet(config, receiver.NewClient(), logs.NewLogger(), prober,
                        std::make_shared<OnceThrowingClock>(clock));
  // Run never returns: its thread keeps the fleet and its clock alive for the process.
  std::thread([f = fleet] { f->Run(); }).detach();
  // The pause that threw never reached the inner clock. The one sleep it records is therefore the
  // pause after the second pass, which proves that the loop went on.
  EXPECT_EQ(clock->WaitForSleeps(1).size(), 1u);
  EXPECT_TRUE(
      logs.WaitFor("service: Sfu, connectionType: tcp", "heath check addr", "10.9.0.1:80", 2));
  EXPECT_EQ(logs.With("pause between health check passes failed: clock broke").size(), 1u);
  // The registration is done before the process ends: a registration thread still hashing its
  // identifier then would race the crypto library's teardown at exit.
  EXPECT_TRUE(WaitForRegistrationOutcomes(1));
}

}  // namespace
}  // namespace dmzproxy::services
