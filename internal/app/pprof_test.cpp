/*
 * Tests the profiling pages over real HTTP. Each test gets its own server on a loopback port, run
 * on a background thread, and sends requests to it through the fixture's fetch. As server and test
 * share one process, the answers can be compared with what the test reads about itself: its
 * command line, the address of an exported function and the name of its binary. The profile tests
 * take real CPU profiles and so last for seconds.
 */
#include "internal/app/pprof.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/httprouter/testClient.h"

namespace dmzproxy::app {

// Exported (the test links with its symbols exported) so that the symbol page can name it.
void SymbolProbeForTest() {}

namespace {

// The kernel's text ends in a NUL byte, while the page puts NUL bytes only between arguments, so
// the last one is dropped before comparing.
std::string procCmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!raw.empty() && raw.back() == '\0') {
    raw.pop_back();
  }
  return raw;
}

using httprouter::testing::ClientResponse;

class ProfilingPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, which is read back below, so test runs at the
    // same time do not collide.
    auto listening = httprouter::Server::Listen(ServeProfiling, "127.0.0.1:0");
    // A failure here returns before the thread starts and leaves server empty, which is why
    // TearDown checks it.
    ASSERT_TRUE(listening.ok()) << listening.status().message();
    server = std::move(*listening);
    port = server->Port();
    serving = std::thread([this] { (void)server->Serve(false); });
  }
  void TearDown() override {
    if (server) {
      // Stop comes before join, which waits for Serve to return. The join cannot be left out:
      // destroying a thread that is still joinable ends the process.
      server->Stop();
      serving.join();
    }
  }

  std::optional<ClientResponse> fetch(const std::string& method, const std::string& path,
                                      const std::string& body = "") {
    httprouter::testing::FetchOptions options;
    options.Port = port;
    options.Method = method;
    options.Target = path;
    options.Body = body;
    // Must exceed the longest profile that a test asks for, 3 seconds, because that reply comes
    // only when the profile ends.
    options.Timeout = std::chrono::seconds(30);
    auto got = httprouter::testing::Fetch(options);
    if (!got.ok()) {
      // A fatal assertion cannot be used in a function that returns a value. This records the
      // failure, and the empty result makes the caller's ASSERT_TRUE stop the test.
      ADD_FAILURE() << got.status().message();
      return std::nullopt;
    }
    return std::move(*got);
  }
  std::optional<ClientResponse> get(const std::string& path) { return fetch("GET", path); }

  std::unique_ptr<httprouter::Server> server;
  std::thread serving;
  int port = 0;
};

TEST_F(ProfilingPagesTest, ServesEachPage) {
  struct Case {
    std::string path;
    int status;
    std::string contentType;
    std::string contains;
  } cases[] = {
      {"/debug/pprof/", 200, "text/html; charset=utf-8", "href=\"profile?seconds=30\""},
      {"/debug/pprof/trace", 501, "text/plain; charset=utf-8", "no execution traces"},
      {"/debug/pprof/heap", 404, "text/plain; charset=utf-8", "Unknown profile: heap"},
      {"/debug/requests", 200, "text/plain; charset=utf-8", "not recorded"},
      {"/debug/events", 200, "text/plain; charset=utf-8", "not recorded"},
      {"/debug/vars", 200, "application/json; charset=utf-8", "\"cmdline\""},
      {"/debug/pprof/symbol", 200, "text/plain; charset=utf-8", "num_symbols: 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Status, c.status);
    EXPECT_EQ(res->Headers.Get("Content-Type"), c.contentType);
    EXPECT_NE(res->Body.find(c.contains), std::string::npos) << res->Body;
  }
}

TEST_F(ProfilingPagesTest, CommandLineAndVarsDescribeThisProcess) {
  auto cmdline = get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_EQ(cmdline->Body, procCmdline());

  auto vars = get("/debug/vars");
  ASSERT_TRUE(vars);
  const auto json = nlohmann::json::parse(vars->Body);
  ASSERT_TRUE(json["cmdline"].is_array());
  std::string joined;
  for (const auto& arg : json["cmdline"]) {
    // The NUL is built with a count because a string made from the literal "\0" would be empty.
    joined += (joined.empty() ? "" : std::string(1, '\0')) + arg.get<std::string>();
  }
  EXPECT_EQ(joined, procCmdline());
  const auto& memory = json["memory"];
  EXPECT_GT(memory["residentBytes"].get<uint64_t>(), 0u);
  EXPECT_GT(memory["virtualBytes"].get<uint64_t>(), memory["residentBytes"].get<uint64_t>());
  EXPECT_GT(memory["threads"].get<uint64_t>(), 0u);
  EXPECT_TRUE(memory["allocator"].is_string());
}

TEST_F(ProfilingPagesTest, SymbolNamesKnownAddressesOnly) {
  char address[32];
  // The same format as the page uses, so the address can be compared as text.
  std::snprintf(address, sizeof address, "%#llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&SymbolProbeForTest)));
  const std::string want =
      "num_symbols: 1\n" + std::string(address) + " dmzproxy::app::SymbolProbeForTest()\n";

  // No function lies at 0x1, so the page must leave it out without losing its neighbour. It comes
  // last here and first in the query below, which covers both positions.
  auto posted = fetch("POST", "/debug/pprof/symbol", std::string(address) + "+0x1");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->Body, want);

  auto queried = get("/debug/pprof/symbol?0x1+" + std::string(address));
  ASSERT_TRUE(queried);
  EXPECT_EQ(queried->Body, want);
}

// The legacy gperftools CPU profile: a header of machine words (0, 3, 0, sampling period, 0),
// then the samples, then the process's memory map, which lets pprof find this binary.
TEST_F(ProfilingPagesTest, ProfileIsAGperftoolsCPUProfile) {
  auto res = get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Status, 200);
  EXPECT_EQ(res->Headers.Get("Content-Type"), "application/octet-stream");
  // Fatal, because the copy below reads this many bytes from the body.
  ASSERT_GE(res->Body.size(), 5 * sizeof(uintptr_t));
  uintptr_t header[5];
  std::memcpy(header, res->Body.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_GT(header[3], 0u);
  EXPECT_NE(res->Body.find("app_test"), std::string::npos);
}

// The profile blocks for its length on a thread of its own: the other pages answer meanwhile,
// and a second profile is refused while the first runs.
TEST_F(ProfilingPagesTest, ProfileRunsOffTheLoop) {
  auto take = [this] { return get("/debug/pprof/profile?seconds=3"); };
  // Without the async policy a call might be deferred until get; wait_for would then never report
  // ready, and the loop below would not end.
  std::future<std::optional<ClientResponse>> profiles[] = {std::async(std::launch::async, take),
                                                           std::async(std::launch::async, take)};
  // The first to come back is the one refused while the other runs.
  int refused = -1;
  // Either request may take the lock first, so both are polled in turn, 20 ms each, until one
  // returns.
  while (refused < 0) {
    for (int i = 0; i < 2 && refused < 0; ++i) {
      if (profiles[i].wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) {
        refused = i;
      }
    }
  }
  auto second = profiles[refused].get();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Status, 500);
  EXPECT_NE(second->Body.find("already being taken"), std::string::npos) << second->Body;

  auto index = get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->Status, 200);
  auto& running = profiles[1 - refused];
  // Waiting for zero seconds only asks for the state: the 3 second profile must still be running
  // after the index has answered.
  EXPECT_NE(running.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the index waited for the profile";
  // Blocks for the rest of the profile, and shows that the refused request did not disturb the
  // running one.
  auto first = running.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Status, 200);
}

}  // namespace
}  // namespace dmzproxy::app
