#include "internal/app/pprof.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace dmzproxy::app {

// Exported (the test links with its symbols exported) so that the symbol page can name it.
void SymbolProbeForTest() {}

namespace {

std::string procCmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!raw.empty() && raw.back() == '\0') {
    raw.pop_back();
  }
  return raw;
}

class ProfilingPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.set_socket_options(ExclusiveSocketOptions);
    AddProfilingHandlers(server);
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    serving = std::thread([this] { server.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server.is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_TRUE(server.is_running());
  }
  void TearDown() override {
    server.stop();
    serving.join();
  }

  httplib::Result get(const std::string& path) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(std::chrono::seconds(30));
    return client.Get(path.c_str());
  }

  httplib::Server server;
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
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Content-Type"), c.contentType);
    EXPECT_NE(res->body.find(c.contains), std::string::npos) << res->body;
  }
}

TEST_F(ProfilingPagesTest, CommandLineAndVarsDescribeThisProcess) {
  auto cmdline = get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_EQ(cmdline->body, procCmdline());

  auto vars = get("/debug/vars");
  ASSERT_TRUE(vars);
  const auto json = nlohmann::json::parse(vars->body);
  ASSERT_TRUE(json["cmdline"].is_array());
  std::string joined;
  for (const auto& arg : json["cmdline"]) {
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
  std::snprintf(address, sizeof address, "%#llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&SymbolProbeForTest)));
  const std::string want =
      "num_symbols: 1\n" + std::string(address) + " dmzproxy::app::SymbolProbeForTest()\n";

  httplib::Client client("127.0.0.1", port);
  auto posted = client.Post("/debug/pprof/symbol", std::string(address) + "+0x1", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->body, want);

  auto queried = get("/debug/pprof/symbol?0x1+" + std::string(address));
  ASSERT_TRUE(queried);
  EXPECT_EQ(queried->body, want);
}

// The legacy gperftools CPU profile: a header of machine words (0, 3, 0, sampling period, 0),
// then the samples, then the process's memory map, which lets pprof find this binary.
TEST_F(ProfilingPagesTest, ProfileIsAGperftoolsCPUProfile) {
  auto res = get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  ASSERT_GE(res->body.size(), 5 * sizeof(uintptr_t));
  uintptr_t header[5];
  std::memcpy(header, res->body.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_GT(header[3], 0u);
  EXPECT_NE(res->body.find("app_test"), std::string::npos);
}

}  // namespace
}  // namespace dmzproxy::app
