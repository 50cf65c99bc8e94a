/*
 * Tests the two credential loaders at both ends: the error text they return for bad files, and the
 * outcome of real handshakes between an in-process gRPC server and client on loopback. The fixture
 * has a script fill one temporary folder with certificates and keys, which all tests here share.
 * Each handshake starts a server whose reply to any call is the common name it saw in the client's
 * certificate, so one call shows both whether the connection was accepted and which certificate
 * was presented. Expected results are held in tables, one row per case, and each row runs on its
 * own server and channel.
 */
#include "internal/app/helpers/tls.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/auth_context.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>

namespace dmzproxy::helpers {
namespace {

namespace fs = std::filesystem;

// Covers connecting and the TLS handshake as well as the call itself. A call that runs out of time
// ends as DEADLINE_EXCEEDED, which the handshake test does not accept as a refusal: it wants
// UNAVAILABLE.
constexpr auto kCallDeadline = std::chrono::seconds(5);
// Only a guard against a hung test: every call ends by its own deadline long before.
constexpr auto kCallGuard = std::chrono::seconds(30);

// The slice copies the text and the buffer holds its own reference to the slice, so the result
// stays valid after both are gone.
grpc::ByteBuffer bufferOf(const std::string& text) {
  grpc::Slice slice(text);
  return grpc::ByteBuffer(&slice, 1);
}

// Answers every call with the common name of the client's certificate ("" without one).
class WhoAmIService final : public grpc::CallbackGenericService {
 public:
  // The handshake is complete by the time a call arrives, so the peer's properties can be read
  // here. The values only point into the auth context and are therefore copied; if there were
  // several common names, the last would win.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    std::string peer;
    if (auto auth = ctx->auth_context()) {
      for (const auto& value : auth->FindPropertyValues("x509_common_name")) {
        peer.assign(value.data(), value.size());
      }
    }
    return new Reactor(std::move(peer));
  }

 private:
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    // The reply is ready before the read starts, since OnReadDone may run on another thread. gRPC
    // holds back operations started before CreateReactor has returned the reactor.
    explicit Reactor(std::string peer) : reply(bufferOf(peer)) { StartRead(&request); }
    void OnReadDone(bool ok) override {
      // False means the client's side of the stream ended or broke without a message. Finish is
      // still needed, as OnDone does not come without it.
      if (!ok) {
        Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
        return;
      }
      // Sends the one reply and the final status together, which is what a unary caller expects.
      // Nothing looks at the request's content; its arrival is only the signal to answer.
      StartWriteAndFinish(&reply, grpc::WriteOptions(), grpc::Status::OK);
    }
    // The last callback for the call, so nothing touches the reactor or its buffers afterwards.
    // The reactor must be made with new, as CreateReactor does.
    void OnDone() override { delete this; }

   private:
    // Both buffers are handed to gRPC by pointer and must live until the operations on them end,
    // hence members and not locals.
    grpc::ByteBuffer request;
    grpc::ByteBuffer reply;
  };
};

// A loopback server on a free port with the given credentials.
class TestServer final {
 public:
  explicit TestServer(std::shared_ptr<grpc::ServerCredentials> creds) {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port. The number is written to the member during
    // BuildAndStart, not by this call.
    builder.AddListeningPort("127.0.0.1:0", std::move(creds), &port);
    builder.RegisterCallbackGenericService(&service);
    server = builder.BuildAndStart();
  }
  // Calls still running after one second are cancelled, so a stuck call cannot block the test run.
  // The server is null when BuildAndStart failed.
  ~TestServer() {
    if (server) {
      server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    }
  }
  bool started() const { return server != nullptr && port > 0; }
  int Port() const { return port; }

 private:
  // Declared before the server so that it is destroyed after it: the server keeps only a raw
  // pointer to the service.
  WhoAmIService service;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
};

// The reply is filled only when the status is OK, so an empty reply on its own does not tell a
// failed call from a client without a common name.
struct CallResult {
  grpc::Status status;
  std::string reply;
};

// One unary call on a fresh channel (own subchannel pool, so no connection is reused).
CallResult callPeer(const std::shared_ptr<grpc::ChannelCredentials>& creds,
                    const std::string& target) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(target, creds, args);
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
  grpc::ByteBuffer request = bufferOf("ping");
  grpc::ByteBuffer response;
  std::promise<grpc::Status> done;
  // Returns at once; the callback runs later on a gRPC thread. The context, both buffers and the
  // promise are locals used by reference, so this function must not return before the callback has
  // run. The generic service takes any method name, so this one is registered nowhere.
  stub.UnaryCall(&ctx, "/test.WhoAmI/Call", grpc::StubOptions(), &request, &response,
                 [&done](grpc::Status status) { done.set_value(std::move(status)); });
  auto future = done.get_future();
  if (future.wait_for(kCallGuard) != std::future_status::ready) {
    ctx.TryCancel();
    // Cancelling only asks the call to end. Waiting for the callback keeps the locals it uses
    // alive until it is done with them.
    future.wait();
    return {grpc::Status(grpc::StatusCode::UNKNOWN, "call did not end"), ""};
  }
  CallResult result{future.get(), ""};
  std::vector<grpc::Slice> slices;
  // A received message may be split over several slices, so they are joined in order.
  if (result.status.ok() && response.Dump(&slices).ok()) {
    for (const auto& slice : slices) {
      result.reply.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    }
  }
  return result;
}

// Owns the folder of generated files for the whole suite. It is made once, as the tests only read
// from it or add a subfolder of their own.
class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "dmz-tls-XXXXXX").string();
    // Replaces the six X characters in place with a unique ending, so the string afterwards holds
    // the real folder name.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // Set before the script runs, so that TearDownTestSuite removes the folder even when the
    // script fails.
    dir = new std::string(tmpl);
    // The quotes keep a path with spaces as one shell argument.
    std::string cmd = std::string("'") + DMZ_MAKE_CERTS_SCRIPT + "' '" + *dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() {
    if (dir != nullptr) {
      // With an error code remove_all does not throw, so a failed clean-up does not fail the
      // suite.
      std::error_code ignored;
      fs::remove_all(*dir, ignored);
      delete dir;
      dir = nullptr;
    }
  }
  void SetUp() override { ASSERT_NE(dir, nullptr) << "fixtures were not made"; }

  // Valid only once SetUpTestSuite has set the folder, as it dereferences the pointer unchecked.
  static std::string F(const std::string& name) { return *dir + "/" + name; }

  static std::string* dir;
};

std::string* TLSTest::dir = nullptr;

// Each row breaks one input and leaves those read before it valid, because loading stops at the
// first error in the order CA, certificate, key. A folder as CA path opens without error and fails
// at the first read, hence "read" and not "open" in its text. An encrypted key is found as a key
// block but does not decode, so it gives the parse error and not the "no PEM data" one.
TEST_F(TLSTest, LoadErrors) {
  struct Case {
    const char* name;
    std::string ca, cert, key;
    std::string wantClient, wantServer;
  };
  const std::vector<Case> cases = {
      {"missing CA file", F("nope.pem"), F("client.pem"), F("client.key"),
       "open " + F("nope.pem") + ": No such file or directory",
       "open " + F("nope.pem") + ": No such file or directory"},
      {"CA path is a folder", *dir, F("client.pem"), F("client.key"),
       "read " + *dir + ": Is a directory", "read " + *dir + ": Is a directory"},
      {"empty CA file", F("empty.pem"), F("client.pem"), F("client.key"),
       "failed to add server CA's certificate", "failed to add CA's certificate"},
      {"CA file with a key only", F("key-only.pem"), F("client.pem"), F("client.key"),
       "failed to add server CA's certificate", "failed to add CA's certificate"},
      {"missing certificate file", F("ca1.pem"), F("nope.pem"), F("client.key"),
       "open " + F("nope.pem") + ": No such file or directory",
       "open " + F("nope.pem") + ": No such file or directory"},
      {"missing key file", F("ca1.pem"), F("client.pem"), F("nope.key"),
       "open " + F("nope.key") + ": No such file or directory",
       "open " + F("nope.key") + ": No such file or directory"},
      {"key that is not the certificate's", F("ca1.pem"), F("mismatch.pem"), F("mismatch.key"),
       "tls: private key does not match public key", "tls: private key does not match public key"},
      {"another certificate's key", F("ca1.pem"), F("server.pem"), F("client.key"),
       "tls: private key does not match public key", "tls: private key does not match public key"},
      {"certificate file without a certificate", F("ca1.pem"), F("key-only.pem"), F("client.key"),
       "tls: failed to find any PEM data in certificate input",
       "tls: failed to find any PEM data in certificate input"},
      {"key file without a key", F("ca1.pem"), F("client.pem"), F("client.pem"),
       "tls: failed to find any PEM data in key input",
       "tls: failed to find any PEM data in key input"},
      {"encrypted key", F("ca1.pem"), F("client.pem"), F("client-encrypted.key"),
       "tls: failed to parse private key", "tls: failed to parse private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The files are loaded before skipVerify is looked at, so both values must give the same
    // error.
    for (bool skipVerify : {false, true}) {
      auto client = LoadClientTLSCredentials(c.ca, c.cert, c.key, skipVerify);
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(client.status().message(), c.wantClient) << "skipVerify " << skipVerify;
    }
    auto server = LoadServerTLSCredentials(c.ca, c.cert, c.key);
    ASSERT_FALSE(server.ok());
    EXPECT_EQ(server.status().message(), c.wantServer);
  }
}

// Rows change one side at a time around a working pair. The skip-verify rows repeat refused setups
// and must succeed, still with the client's name in the reply: skipping the check of the server
// does not stop the client from presenting its own certificate.
TEST_F(TLSTest, Handshakes) {
  struct Side {
    std::string ca, cert, key;
  };
  struct Case {
    const char* name;
    Side server;
    Side client;  // no cert: a client that presents no certificate
    bool skipVerify;
    std::string host;
    bool wantOk;
    // Compared only when the call is expected to succeed.
    std::string wantPeer;
  };
  const Side server1{F("ca1.pem"), F("server.pem"), F("server.key")};
  const Side client1{F("ca1.pem"), F("client.pem"), F("client.key")};
  const std::vector<Case> cases = {
      {"trusted client and server, by IP", server1, client1, false, "127.0.0.1", true,
       "dmz-client"},
      {"trusted client and server, by name", server1, client1, false, "localhost", true,
       "dmz-client"},
      {"client without certificate",
       server1,
       {F("ca1.pem"), "", ""},
       false,
       "127.0.0.1",
       false,
       ""},
      {"client certificate from an untrusted CA",
       server1,
       {F("ca1.pem"), F("client-ca2.pem"), F("client-ca2.key")},
       false,
       "127.0.0.1",
       false,
       ""},
      {"client trusting the other CA",
       server1,
       {F("ca2.pem"), F("client.pem"), F("client.key")},
       false,
       "127.0.0.1",
       false,
       ""},
      {"client trusting the other CA, skip-verify",
       server1,
       {F("ca2.pem"), F("client.pem"), F("client.key")},
       true,
       "127.0.0.1",
       true,
       "dmz-client"},
      {"server with the wrong name",
       {F("ca1.pem"), F("server-wrong.pem"), F("server-wrong.key")},
       client1,
       false,
       "127.0.0.1",
       false,
       ""},
      {"server with the wrong name, by name",
       {F("ca1.pem"), F("server-wrong.pem"), F("server-wrong.key")},
       client1,
       false,
       "localhost",
       false,
       ""},
      {"server with the wrong name, skip-verify",
       {F("ca1.pem"), F("server-wrong.pem"), F("server-wrong.key")},
       client1,
       true,
       "127.0.0.1",
       true,
       "dmz-client"},
      {"client trusting both CAs, server by ca2",
       {F("ca2.pem"), F("server-ca2.pem"), F("server-ca2.key")},
       {F("ca-both.pem"), F("client-ca2.pem"), F("client-ca2.key")},
       false,
       "127.0.0.1",
       true,
       "dmz-client-ca2"},
      {"client trusting both CAs, server by ca1",
       server1,
       {F("ca-both.pem"), F("client.pem"), F("client.key")},
       false,
       "127.0.0.1",
       true,
       "dmz-client"},
      {"server trusting both CAs, client by ca1",
       {F("ca-both.pem"), F("server.pem"), F("server.key")},
       client1,
       false,
       "127.0.0.1",
       true,
       "dmz-client"},
      {"server trusting both CAs, client by ca2",
       {F("ca-both.pem"), F("server.pem"), F("server.key")},
       {F("ca1.pem"), F("client-ca2.pem"), F("client-ca2.key")},
       false,
       "127.0.0.1",
       true,
       "dmz-client-ca2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto serverCreds = LoadServerTLSCredentials(c.server.ca, c.server.cert, c.server.key);
    ASSERT_TRUE(serverCreds.ok()) << serverCreds.status().message();
    TestServer server(*serverCreds);
    ASSERT_TRUE(server.started());

    std::shared_ptr<grpc::ChannelCredentials> clientCreds;
    // The loader always needs a certificate and key, so a client without them is built directly
    // from gRPC's options, with just the CA as roots. It trusts the server, which leaves the
    // server's demand for a client certificate as the cause of the failure.
    if (c.client.cert.empty()) {
      grpc::SslCredentialsOptions options;
      std::ifstream in(c.client.ca);
      options.pem_root_certs.assign(std::istreambuf_iterator<char>(in), {});
      clientCreds = grpc::SslCredentials(options);
    } else {
      auto loaded =
          LoadClientTLSCredentials(c.client.ca, c.client.cert, c.client.key, c.skipVerify);
      ASSERT_TRUE(loaded.ok()) << loaded.status().message();
      clientCreds = *loaded;
    }

    auto result = callPeer(clientCreds, c.host + ":" + std::to_string(server.Port()));
    if (c.wantOk) {
      EXPECT_TRUE(result.status.ok()) << result.status.error_message();
      EXPECT_EQ(result.reply, c.wantPeer);
    } else {
      // A refused handshake leaves the channel without a connection, and the call fails with this
      // code whichever side refused.
      EXPECT_EQ(result.status.error_code(), grpc::StatusCode::UNAVAILABLE)
          << result.status.error_message();
    }
  }
}

// Credentials hold what the files held at the call; the files may change or go afterwards.
TEST_F(TLSTest, FilesAreReadOnce) {
  // Lies inside the suite's folder, so it is cleaned up with it if an assertion ends the test
  // early.
  const fs::path copy = fs::path(F("copy"));
  fs::create_directory(copy);
  for (const char* name : {"ca1.pem", "server.pem", "server.key", "client.pem", "client.key"}) {
    fs::copy_file(F(name), copy / name, fs::copy_options::overwrite_existing);
  }
  auto serverCreds =
      LoadServerTLSCredentials(copy / "ca1.pem", copy / "server.pem", copy / "server.key");
  ASSERT_TRUE(serverCreds.ok()) << serverCreds.status().message();
  auto clientCreds =
      LoadClientTLSCredentials(copy / "ca1.pem", copy / "client.pem", copy / "client.key", false);
  ASSERT_TRUE(clientCreds.ok()) << clientCreds.status().message();
  // Must come after both loads and before the server starts and the client connects; only then
  // does a successful call prove that neither goes back to the files.
  fs::remove_all(copy);

  TestServer server(*serverCreds);
  ASSERT_TRUE(server.started());
  auto result = callPeer(*clientCreds, "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_TRUE(result.status.ok()) << result.status.error_message();
  EXPECT_EQ(result.reply, "dmz-client");
}

}  // namespace
}  // namespace dmzproxy::helpers
