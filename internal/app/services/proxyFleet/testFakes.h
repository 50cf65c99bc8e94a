#pragma once

// Test doubles for the fleet: a log sink that keeps every line, a scripted prober, a clock driven
// by the test, and a receiver that is a real gRPC server on loopback recording every request in
// order. All are thread-safe; waits have deadlines.

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dmz_receiver/dmz_receiver.grpc.pb.h"
#include "internal/app/services/proxyFleet/clock.h"
#include "internal/app/services/proxyFleet/prober.h"
#include "internal/app/services/proxyFleet/proxyFleet.h"
#include "tools/pkg/logger/logger.h"

namespace dmzproxy::services::fleettest {

inline constexpr std::chrono::seconds kWaitLimit{20};

// Waits until `done()` holds, re-checking whenever `cv` is notified. False at the deadline.
template <typename Pred>
bool WaitUntil(std::unique_lock<std::mutex>& hold, std::condition_variable& cv, Pred done) {
  return cv.wait_for(hold, kWaitLimit, done);
}

class LogCapture {
 public:
  // A logger at Debug writing into this capture.
  logger::LoggerPtr NewLogger() {
    std::vector<std::unique_ptr<logger::Sink>> sinks;
    sinks.push_back(std::make_unique<Sink>(state));
    return std::make_shared<logger::Logger>(-1, std::move(sinks));
  }

  std::vector<nlohmann::json> Lines() const {
    std::lock_guard<std::mutex> hold(state->lock);
    return state->lines;
  }
  // The lines whose "msg" is `msg`.
  std::vector<nlohmann::json> With(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& line : Lines()) {
      if (line.value("msg", "") == msg) out.push_back(line);
    }
    return out;
  }
  // Waits until at least `count` lines have one of the messages `msgs`.
  bool WaitFor(std::initializer_list<std::string> msgs, size_t count = 1) const {
    std::unique_lock<std::mutex> hold(state->lock);
    return WaitUntil(hold, state->changed, [&] {
      size_t seen = 0;
      for (const nlohmann::json& l : state->lines) {
        const std::string msg = l.value("msg", "");
        if (std::find(msgs.begin(), msgs.end(), msg) != msgs.end()) ++seen;
      }
      return seen >= count;
    });
  }
  bool WaitFor(const std::string& msg, size_t count = 1) const { return WaitFor({msg}, count); }
  // Waits until at least `count` lines have the message `msg` and the pair `key`: `value`.
  bool WaitFor(const std::string& msg, const std::string& key, const std::string& value,
               size_t count) const {
    std::unique_lock<std::mutex> hold(state->lock);
    return WaitUntil(hold, state->changed, [&] {
      return static_cast<size_t>(std::count_if(
                 state->lines.begin(), state->lines.end(), [&](const nlohmann::json& l) {
                   return l.value("msg", "") == msg && l.value(key, "") == value;
                 })) >= count;
    });
  }
  // True when any line holds `text` anywhere.
  bool Contains(const std::string& text) const {
    std::lock_guard<std::mutex> hold(state->lock);
    return std::any_of(state->raw.begin(), state->raw.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

 private:
  struct State {
    mutable std::mutex lock;
    std::condition_variable changed;
    std::vector<nlohmann::json> lines;
    std::vector<std::string> raw;
  };
  class Sink final : public logger::Sink {
   public:
    explicit Sink(std::shared_ptr<State> state) : state(std::move(state)) {}
    Status Write(std::string_view entry) override {
      std::lock_guard<std::mutex> hold(state->lock);
      state->raw.emplace_back(entry);
      state->lines.push_back(nlohmann::json::parse(entry));
      state->changed.notify_all();
      return OkStatus();
    }

   private:
    std::shared_ptr<State> state;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
};

// Answers per "host:port" as scripted; unscripted addresses fail. A gate makes the next calls
// wait until `n` of them are inside, so that checks overlap for certain.
class FakeProber final : public Prober {
 public:
  void SetTCP(const std::string& address, Status result) {
    std::lock_guard<std::mutex> hold(lock);
    tcp[address] = std::move(result);
  }
  void SetInfo(const std::string& address, Result<version::ServiceInfo> result) {
    std::lock_guard<std::mutex> hold(lock);
    info.insert_or_assign(address, std::move(result));
  }
  void SetVersion(const std::string& address, const std::string& rawVersion) {
    SetInfo(address, version::ServiceInfo{"", {}, rawVersion});
  }
  void GateInfo(int n) {
    std::lock_guard<std::mutex> hold(lock);
    gate = n;
    arrived = 0;
  }
  int InfoCalls(const std::string& address) const {
    std::lock_guard<std::mutex> hold(lock);
    auto it = infoCalls.find(address);
    return it == infoCalls.end() ? 0 : it->second;
  }

  Status DialTCP(const std::string& host, int64_t port) override {
    std::lock_guard<std::mutex> hold(lock);
    auto it = tcp.find(JoinHostPort(host, port));
    return it == tcp.end() ? Status::Error("dial tcp: no script") : it->second;
  }
  Result<version::ServiceInfo> GetServiceInfo(const std::string& host, int64_t port) override {
    const std::string address = JoinHostPort(host, port);
    std::unique_lock<std::mutex> hold(lock);
    ++infoCalls[address];
    if (gate > 0) {
      ++arrived;
      cv.notify_all();
      WaitUntil(hold, cv, [&] { return arrived >= gate; });
    }
    auto it = info.find(address);
    if (it == info.end()) return Status::Error("do request err: no script");
    return it->second;
  }

 private:
  mutable std::mutex lock;
  std::condition_variable cv;
  std::map<std::string, Status> tcp;
  std::map<std::string, Result<version::ServiceInfo>> info;
  std::map<std::string, int> infoCalls;
  int gate = 0;
  int arrived = 0;
};

// Now() is set by the test. SleepFor records the pause and returns once the test allows
// another pass; without permission it waits for good.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start) : now(start) {}

  void Set(std::chrono::system_clock::time_point t) {
    std::lock_guard<std::mutex> hold(lock);
    now = t;
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> hold(lock);
    now += d;
  }
  std::chrono::system_clock::time_point Now() const override {
    std::lock_guard<std::mutex> hold(lock);
    return now;
  }
  void SleepFor(std::chrono::milliseconds duration) override {
    std::unique_lock<std::mutex> hold(lock);
    sleeps.push_back(duration);
    cv.notify_all();
    cv.wait(hold, [&] { return permits > 0; });
    --permits;
  }
  void AllowPass() {
    std::lock_guard<std::mutex> hold(lock);
    ++permits;
    cv.notify_all();
  }
  // Waits until SleepFor has been called `n` times; returns the pauses seen.
  std::vector<std::chrono::milliseconds> WaitForSleeps(size_t n) {
    std::unique_lock<std::mutex> hold(lock);
    WaitUntil(hold, cv, [&] { return sleeps.size() >= n; });
    return sleeps;
  }

 private:
  mutable std::mutex lock;
  std::condition_variable cv;
  std::chrono::system_clock::time_point now;
  std::vector<std::chrono::milliseconds> sleeps;
  int permits = 0;
};

// One request as the receiver saw it.
struct ReceivedCall {
  enum Kind { Register, Deregister } kind;
  std::string serviceID;
  dmz_receiver::RegisterServiceRequest registration;      // for Register
  dmz_receiver::DeRegisterServiceRequest deregistration;  // for Deregister
  std::chrono::steady_clock::time_point at;
};

// The receiver: a gRPC server on 127.0.0.1, port chosen by the system.
class FakeReceiver final : public dmz_receiver::ProxyReceiver::Service {
 public:
  FakeReceiver() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(this);
    server = builder.BuildAndStart();
  }
  ~FakeReceiver() override {
    ReleaseRegistrations();
    server->Shutdown(std::chrono::system_clock::now());
  }

  std::shared_ptr<dmz_receiver::ProxyReceiver::StubInterface> NewClient() const {
    return dmz_receiver::ProxyReceiver::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }

  // Registrations answer this status from now on.
  void FailRegistrations(grpc::Status status) {
    std::lock_guard<std::mutex> hold(lock);
    registerAnswer = std::move(status);
  }
  // From now on a registration waits at the receiver, before it is recorded and answered,
  // until ReleaseRegistrations.
  void HoldRegistrations() {
    std::lock_guard<std::mutex> hold(lock);
    holding = true;
  }
  void ReleaseRegistrations() {
    std::lock_guard<std::mutex> hold(lock);
    holding = false;
    cv.notify_all();
  }
  // Waits until `n` registrations in all are waiting at the receiver.
  bool WaitForHeld(int n) {
    std::unique_lock<std::mutex> hold(lock);
    return WaitUntil(hold, cv, [&] { return held >= n; });
  }
  // Waits until more than `n` calls have arrived, or `window` passes: for checking that none
  // does. True when one did.
  bool MoreCallsWithin(size_t n, std::chrono::milliseconds window) {
    std::unique_lock<std::mutex> hold(lock);
    return cv.wait_for(hold, window, [&] { return calls.size() > n; });
  }
  // Waits until a deregistration arrives, or `window` passes: for checking that none does.
  bool DeregistrationArrivesWithin(std::chrono::milliseconds window) {
    std::unique_lock<std::mutex> hold(lock);
    return cv.wait_for(hold, window, [&] {
      return std::any_of(calls.begin(), calls.end(),
                         [](const ReceivedCall& c) { return c.kind == ReceivedCall::Deregister; });
    });
  }

  std::vector<ReceivedCall> Calls() const {
    std::lock_guard<std::mutex> hold(lock);
    return calls;
  }
  std::vector<ReceivedCall> Registrations() const { return only(ReceivedCall::Register); }
  std::vector<ReceivedCall> Deregistrations() const { return only(ReceivedCall::Deregister); }
  bool WaitForCalls(size_t n) {
    std::unique_lock<std::mutex> hold(lock);
    return WaitUntil(hold, cv, [&] { return calls.size() >= n; });
  }

  grpc::Status RegisterService(grpc::ServerContext*, const dmz_receiver::RegisterServiceRequest* r,
                               google::protobuf::Empty*) override {
    std::unique_lock<std::mutex> hold(lock);
    if (holding) {
      ++held;
      cv.notify_all();
      WaitUntil(hold, cv, [&] { return !holding; });
    }
    ReceivedCall call{
        ReceivedCall::Register, r->serviceid(), *r, {}, std::chrono::steady_clock::now()};
    calls.push_back(std::move(call));
    cv.notify_all();
    return registerAnswer;
  }
  grpc::Status DeRegisterService(grpc::ServerContext*,
                                 const dmz_receiver::DeRegisterServiceRequest* r,
                                 google::protobuf::Empty*) override {
    std::lock_guard<std::mutex> hold(lock);
    ReceivedCall call{
        ReceivedCall::Deregister, r->serviceid(), {}, *r, std::chrono::steady_clock::now()};
    calls.push_back(std::move(call));
    cv.notify_all();
    return grpc::Status::OK;
  }

 private:
  std::vector<ReceivedCall> only(ReceivedCall::Kind kind) const {
    std::vector<ReceivedCall> out;
    for (const ReceivedCall& c : Calls()) {
      if (c.kind == kind) out.push_back(c);
    }
    return out;
  }

  mutable std::mutex lock;
  std::condition_variable cv;
  std::vector<ReceivedCall> calls;
  grpc::Status registerAnswer = grpc::Status::OK;
  bool holding = false;
  int held = 0;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
};

// A configuration, the fakes and a fleet built from them. When the test ends it checks the
// fleet's invariant: every key equals its record's identifier, one key per record.
class FleetFixture : public ::testing::Test {
 protected:
  FleetFixture() {
    config.OrganizationID = "org-1";
    config.LogicalDatacenter = "dc-1";
    config.GRPCOuter.PublicHost = "proxy.example";
    config.GRPCOuter.Port = 8443;
    config.InnerHealthChecker.FaultLimit = 3;
    config.InnerHealthChecker.CheckPeriod = 1000;
  }

  void TearDown() override {
    if (fleet) {
      ExpectKeysMatchRecords(*fleet);
    }
    // Registration tasks outlive the checks that start them; the test ends after those of every
    // fleet it loaded, so that none is still running when the fixture's fakes go, or when the
    // process exits.
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    for (const auto& f : loaded) {
      while (f->TasksInFlightForTest() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(f->TasksInFlightForTest(), 0);
    }
  }

  static void ExpectKeysMatchRecords(const ProxyFleet& f) {
    const ServiceMap maps[] = {f.SfusCopy(),
                               f.AudioHubsCopy(),
                               f.RecordersCopy(),
                               f.RecordConvertersCopy(),
                               f.RecordDeliverysCopy(),
                               f.TurnsCopy(),
                               f.SIPServerCopy(),
                               f.SIPTranslatorsCopy(),
                               f.TranscoderServersCopy(),
                               f.KmsServicesCopy()};
    std::map<const Service*, int> keysPerRecord;
    for (const ServiceMap& map : maps) {
      for (const auto& [id, record] : map) {
        EXPECT_EQ(id, record->ID()) << "stale key " << id.String();
        ++keysPerRecord[record.get()];
      }
    }
    for (const auto& [record, keys] : keysPerRecord) {
      EXPECT_EQ(keys, 1) << record->Host;
    }
  }

  std::shared_ptr<ProxyFleet> Load() {
    fleet = NewProxyFleet(config, receiver.NewClient(), logs.NewLogger(), prober, clock);
    loaded.push_back(fleet);
    return fleet;
  }

  static configs::Service Entry(const std::string& host, int64_t checkPort,
                                const std::string& connectionType, int64_t grpcPort = 9000) {
    configs::Service s;
    s.Host = host;
    s.CommandGRPCPort = grpcPort;
    s.HealthCheck.ConnectionType.Value = connectionType;
    s.HealthCheck.Port = checkPort;
    return s;
  }

  // The identifier an SFU at `host`:`port` has with `version` under this configuration.
  ServiceID SfuID(const std::string& host, int64_t port, const std::string& version) const {
    return MakeServiceID(host, port,
                         DigestInput(version, std::monostate{}, config.AllProxyGrpcOuterAddresses,
                                     config.LogicalDatacenter));
  }

  // Waits until `n` registration tasks in all have logged their outcome.
  bool WaitForRegistrationOutcomes(size_t n) {
    return logs.WaitFor({"reRegister OK", "reRegister err"}, n);
  }

  configs::Config config;
  LogCapture logs;
  std::shared_ptr<FakeProber> prober = std::make_shared<FakeProber>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000)));
  FakeReceiver receiver;
  std::shared_ptr<ProxyFleet> fleet;                // the last one loaded
  std::vector<std::shared_ptr<ProxyFleet>> loaded;  // every one loaded, in order
};

}  // namespace dmzproxy::services::fleettest
