/*
 * Checks how App derives its node ID, builds the service discovery client and registers itself
 * with the discovery service. The first two tests need only a Config, while the SelfRegisterTest
 * fixture runs a real gRPC server on loopback with a recording receiver behind it. Each
 * registration travels from an App made by newApp through that server into the receiver's vectors,
 * which a mutex guards because gRPC runs handlers on its own threads. The loop test replaces real
 * sleeping with a fake clock, so it decides when each round may go on.
 */
#include "internal/app/app.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "dmz_receiver/dmz_receiver.grpc.pb.h"
#include "internal/app/services/proxyFleet/testFakes.h"

namespace dmzproxy::app {
namespace {

// A logger that cannot be built ends Bootstrap right after its first step, which cannot fail.
TEST(BootstrapTest, DerivesServiceNodeIDThenWrapsTheFailingStep) {
  struct Case {
    std::string host;
    int64_t port;
    std::string datacenter;
    std::string want;
  } cases[] = {
      {"0.0.0.0", 50051, "dc1", "0.0.0.0:50051_dc1"},
      {"0.0.0.0", 50051, "", "0.0.0.0:50051_"},
      {"", 0, "", ":0_"},
  };
  // Host, port and datacenter join as host:port_datacenter, and the separators stay when a part is
  // empty: "", 0 and "" give ":0_".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    App app;
    app.Config.GRPCOuter.Host = c.host;
    // Differs from Host in each case, so an ID built from the public host would fail the
    // comparison.
    app.Config.GRPCOuter.PublicHost = "public.example";
    app.Config.GRPCOuter.Port = c.port;
    app.Config.LogicalDatacenter = c.datacenter;
    // Writing to a file with no path set is what makes the logger step fail.
    app.Config.Logging.WriteToFile = true;
    const Status s = app.Bootstrap();
    EXPECT_EQ(app.Config.ServiceNodeID, c.want);
    EXPECT_EQ(s.message(), "InitLogger empty logs file path");
    ASSERT_NE(s.cause(), nullptr);
    EXPECT_EQ(s.cause()->message(), "empty logs file path");
  }
}

TEST(InitServiceDiscoveryClientTest, ReadsTheFilesOnlyWithTLS) {
  App app;
  app.Config.CloudGateway.Host = "127.0.0.1";
  app.Config.CloudGateway.Port = 1;
  app.Config.CloudGateway.CaCertClientsGWFile = "/nonexistent/ca.pem";
  app.Config.CloudGateway.ClientCertFile = "/nonexistent/client.pem";
  app.Config.CloudGateway.ClientKeyFile = "/nonexistent/client.key";

  // Succeeds although the three files do not exist and no server has been started: without TLS the
  // paths are left alone, and building the client does not wait for a connection.
  EXPECT_TRUE(app.InitServiceDiscoveryClient().ok());
  EXPECT_NE(app.ServiceDiscoveryClient, nullptr);

  app.Config.CloudGateway.TLSEnabled = true;
  const Status s = app.InitServiceDiscoveryClient();
  // rfind with position 0 is a prefix test; the rest of the message is the system's own reason and
  // is left open.
  EXPECT_EQ(s.message().rfind("open /nonexistent/ca.pem: ", 0), 0u) << s.message();
}

// Records each registration and its deadline; answers `refusal` when set.
class RecordingReceiver final : public dmz_receiver::ProxyReceiver::Service {
 public:
  grpc::Status RegisterService(grpc::ServerContext* context,
                               const dmz_receiver::RegisterServiceRequest* request,
                               google::protobuf::Empty*) override {
    std::lock_guard<std::mutex> lock(mu);
    requests.push_back(*request);
    // The deadline arrives as a point in time, so the time left is measured here, on arrival,
    // rather than later in the test.
    timeLeft.push_back(context->deadline() - std::chrono::system_clock::now());
    return refusal.value_or(grpc::Status::OK);
  }

  std::mutex mu;
  std::vector<dmz_receiver::RegisterServiceRequest> requests;
  std::vector<std::chrono::system_clock::duration> timeLeft;
  std::optional<grpc::Status> refusal;
};

class SelfRegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, which BuildAndStart writes to `port`; it stays 0 if
    // binding fails.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&receiver);
    server = builder.BuildAndStart();
    ASSERT_NE(server, nullptr);
    ASSERT_NE(port, 0);
  }
  void TearDown() override { server->Shutdown(); }

  // An App aimed at the receiver, with a ServiceNodeID as Bootstrap would derive it.
  std::unique_ptr<App> newApp(int receiverPort) {
    auto app = std::make_unique<App>();
    app->Config.CloudGateway.Host = "127.0.0.1";
    app->Config.CloudGateway.Port = receiverPort;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and would not compile in a
    // function that returns one.
    EXPECT_TRUE(app->InitServiceDiscoveryClient().ok());
    return app;
  }

  // Declared before the server so that it is destroyed after it: the server holds only a pointer
  // to its service.
  RecordingReceiver receiver;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
};

TEST_F(SelfRegisterTest, SendsTheProxyRecordWithAFiveSecondDeadline) {
  struct Case {
    std::string name, publicHost, datacenter;
  } cases[] = {
      {"all set", "proxy.example", "dc1"},
      {"empty public host and datacenter", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = newApp(port);
    app->Config.OrganizationID = "org-7";
    app->Config.GRPCOuter.Host = "10.0.0.5";
    app->Config.GRPCOuter.PublicHost = c.publicHost;
    app->Config.GRPCOuter.Port = 50051;
    app->Config.LogicalDatacenter = c.datacenter;
    // Bootstrap does not run here, so the ID is put together by hand in the same form.
    app->Config.ServiceNodeID = "10.0.0.5:50051_" + c.datacenter;
    ASSERT_TRUE(app->SelfRegisterAtServiceDiscovery().ok());

    std::lock_guard<std::mutex> lock(receiver.mu);
    ASSERT_FALSE(receiver.requests.empty());
    // The receiver is shared by both cases, so the newest request is the one this case sent.
    const auto& got = receiver.requests.back();
    EXPECT_EQ(got.orgid(), "org-7");
    EXPECT_EQ(got.serviceid(), app->Config.ServiceNodeID);
    EXPECT_EQ(got.servicetype(), dmz_receiver::DmzProxy);
    // An empty public host is sent as it is, with no fallback to Host, which travels separately as
    // the destination host.
    EXPECT_EQ(got.proxyhost(), c.publicHost);
    EXPECT_EQ(got.proxyport(), 50051);
    EXPECT_EQ(got.destinationhost(), "10.0.0.5");
    EXPECT_EQ(got.destinationport(), 50051);
    // The datacenter entry is present even when its value is empty.
    ASSERT_EQ(got.meta_size(), 1);
    EXPECT_EQ(got.meta(0).name(), "logical_datacenter");
    EXPECT_EQ(got.meta(0).value(), c.datacenter);
    EXPECT_EQ(got.orgproxies_size(), 0);
    const auto left = receiver.timeLeft.back();
    EXPECT_GT(left, std::chrono::seconds(0));
    // The timeout travels rounded up to a coarser unit (tens of milliseconds at this size).
    EXPECT_LE(left,
              std::chrono::seconds(kSelfRegisterTimeoutSeconds) + std::chrono::milliseconds(100));
  }
}

TEST_F(SelfRegisterTest, ReturnsTheCallsErrorAsText) {
  receiver.refusal = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not you");
  auto app = newApp(port);
  EXPECT_EQ(app->SelfRegisterAtServiceDiscovery().message(),
            "rpc error: code = PermissionDenied desc = not you");

  // Nothing listens on the receiver's port once it is shut down.
  server->Shutdown();
  // Only the prefix is compared, since the text after "desc = " comes from the gRPC library.
  const std::string unreachable = newApp(port)->SelfRegisterAtServiceDiscovery().message();
  EXPECT_EQ(unreachable.rfind("rpc error: code = Unavailable desc = ", 0), 0u) << unreachable;
}

// The loop sleeps the configured frequency before each registration; one that is not positive
// runs as the fallback period, announced once, instead of registering back to back.
TEST_F(SelfRegisterTest, ReRegisterLoopSleepsAPositivePeriod) {
  using std::chrono::milliseconds;
  const struct {
    int64_t frequency;
    milliseconds wantSleep;
    bool wantWarning;
  } cases[] = {{250, milliseconds(250), false},
               {0, milliseconds(1000), true},
               {-5, milliseconds(1000), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("frequency " + std::to_string(c.frequency));
    // The loop never returns: its thread keeps the App, the clock and the log for the process.
    auto logs = std::make_shared<services::fleettest::LogCapture>();
    auto clock = std::make_shared<services::fleettest::FakeClock>(std::chrono::system_clock::now());
    std::shared_ptr<App> app = newApp(port);
    app->Logger = logs->NewLogger();
    app->Config.InnerHealthChecker.ReRegister.Frequency = c.frequency;
    // Counted before the thread starts. Loops of earlier cases are held in their second sleep on
    // their own clocks, so they add nothing to this count.
    const size_t before = [&] {
      std::lock_guard<std::mutex> lock(receiver.mu);
      return receiver.requests.size();
    }();
    std::thread([app, clock, logs] { app->ReRegisterLoop(*clock); }).detach();

    // The first sleep is seen before any pass is allowed, which shows that the loop waits before
    // it registers.
    EXPECT_EQ(clock->WaitForSleeps(1), std::vector<milliseconds>{c.wantSleep});
    clock->AllowPass();
    // Reaching the second sleep means that the registration between the two has finished, so the
    // request count below is settled at one more than before.
    EXPECT_EQ(clock->WaitForSleeps(2), (std::vector<milliseconds>{c.wantSleep, c.wantSleep}));
    ASSERT_TRUE(logs->WaitFor("reRegister self proxy OK"));
    {
      std::lock_guard<std::mutex> lock(receiver.mu);
      EXPECT_EQ(receiver.requests.size(), before + 1);
    }
    const std::string warning = "reRegister frequency " + std::to_string(c.frequency) +
                                " ms is not positive: re-registering every 1000 ms instead";
    // Two sleeps have been asked for by now, so a warning repeated in each round would be counted
    // twice. A frequency of -5 must give one line, 250 none.
    EXPECT_EQ(logs->With(warning).size(), c.wantWarning ? 1u : 0u);
  }
}

}  // namespace
}  // namespace dmzproxy::app
