// Wire compatibility against grpc-js, a gRPC stack that shares no code with gRPC C++.
#include <cstdio>
#include <cstdlib>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gatewaytest.pb.h"
#include "pkg/gateway/testHarness.h"

namespace dmzproxy::gateway {
namespace {

// Encodes three bytes at a time into four characters and pads the rest with '='. For "hi" the loop
// does not run; the two-byte tail makes n 0x686900, whose top three six-bit groups are 26, 6 and
// 36, giving "aGk=".
std::string base64(const std::string& in) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Without the uint8_t casts a byte from 0x80 up could be sign-extended where char is signed,
    // and would overwrite the bits of its neighbours.
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += table[(n >> s) & 63];
  }
  // One byte is left: its last two bits are filled up with zeros, so "h" becomes "aA==".
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += table[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Runs the grpc-js client against `address`; its results by case name.
std::map<std::string, nlohmann::json> runClient(const std::string& address) {
  std::string command = "NODE_PATH='" GATEWAY_NODE_PATH "' node '" GATEWAY_TESTDATA_DIR
                        "/grpcjs_client.js' " +
                        address + " '" GATEWAY_TESTDATA_DIR "'";
  // The pipe carries the client's standard output only; what it writes to standard error does not
  // mix with the JSON parsed below.
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  // A null pipe skips the loop, so a failed popen is reported by the expectations rather than by a
  // crash in fread.
  while (pipe != nullptr && (n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
    out.append(buf, n);
  }
  // pclose waits for the client and returns its wait status, so a shell that cannot run node or a
  // script that exits non-zero both show up here.
  int rc = pipe != nullptr ? pclose(pipe) : -1;
  EXPECT_EQ(rc, 0) << out;
  std::map<std::string, nlohmann::json> results;
  // The false turns exceptions off: malformed output gives a discarded value, which is no array,
  // and the map stays empty. The caller's check that each case is present then fails.
  auto parsed = nlohmann::json::parse(out, nullptr, false);
  EXPECT_TRUE(parsed.is_array()) << out;
  if (parsed.is_array()) {
    for (const auto& r : parsed) {
      results[r["name"].get<std::string>()] = r;
    }
  }
  return results;
}

// Finds a call by the text of its request, so each case looked up here needs a text of its own;
// with duplicates the first recorded call wins. Calls whose bytes do not parse are skipped.
std::optional<testing::PeerCall> peerCallWithText(testing::TestPeer& peer,
                                                  const std::string& text) {
  for (const auto& c : peer.Calls()) {
    gatewaytest::EchoRequest r;
    if (r.ParseFromString(c.Bytes) && r.text() == text) {
      return c;
    }
  }
  return std::nullopt;
}

TEST(GrpcJsTest, ServesAnIndependentClient) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "node is not installed (scripts/install-deps installs it)";
  }
  testing::EchoGateway gateway({RequestMetrics(), RequestTime(), MetadataPropagation()},
                               {RequestMetrics()});
  auto results = runClient(gateway.Address());

  struct Want {
    std::string name;
    int code;
    std::string details;
    bool timed;  // carries the request-time headers
  };
  // The codes are gRPC's: 5 NOT_FOUND, 12 UNIMPLEMENTED, 13 INTERNAL. Unknown paths and
  // undecodable requests never reach the chain, so RequestTime adds nothing to them, while an
  // unimplemented unary method does pass through it and is timed.
  const Want want[] = {
      {"unknown service", 12, "unknown service gatewaytest.Nope", false},
      {"unknown method", 12, "unknown method say for service gatewaytest.Echo", false},
      {"unimplemented", 12, "method Quiet not implemented", true},
      {"undecodable", 13,
       "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data", false},
      {"own empty request", 0, "", true},
      {"forward with metadata", 0, "", true},
      {"forward failure", 5, "no such thing", true},
      {"stream", 0, "", false},
      {"stream unimplemented", 12, "method WatchQuietly not implemented", false},
      {"after invalid header", 0, "", true},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    // Must come before the lookup, since operator[] would insert a null value for a missing case.
    ASSERT_TRUE(results.contains(w.name));
    const auto& r = results[w.name];
    // The default of -1 is no gRPC code, so a result without a code cannot pass for a success.
    EXPECT_EQ(r.value("code", -1), w.code) << r.dump();
    EXPECT_EQ(r.value("details", std::string()), w.details) << r.dump();
    bool timed = r.contains("headers") && r["headers"].contains("ishybridmetricsenabled");
    EXPECT_EQ(timed, w.timed) << r.dump();
    if (timed) {
      EXPECT_EQ(r["headers"]["ishybridmetricsenabled"][0], "true");
      std::string ns = r["headers"]["hybridremoterequestprocessingtimens"][0];
      EXPECT_FALSE(ns.empty());
      // Digits alone are accepted, so a negative time would fail on its minus sign.
      EXPECT_EQ(ns.find_first_not_of("0123456789"), std::string::npos) << ns;
    }
  }

  // The peer's status details reach the independent client unchanged.
  EXPECT_EQ(results["forward failure"]["trailers"]["grpc-status-details-bin"][0],
            "base64:" + base64(testing::kPeerDetails));
  EXPECT_EQ(results["stream"]["messages"].size(), 3u);
  EXPECT_TRUE(results["stream unimplemented"]["messages"].empty());

  // The caller's entries reach the peer: a binary one, a repeated key in order, no transport keys.
  auto forwarded = peerCallWithText(gateway.Peer(), "md");
  // Guards the dereference below; the test stops here if the peer never saw the request.
  ASSERT_TRUE(forwarded.has_value());
  const auto& md = forwarded->Metadata;
  EXPECT_EQ(md.find("authorization")->second, "Bearer abc");
  auto [first, last] = md.equal_range("x-repeated");
  std::vector<std::string> repeated;
  for (auto it = first; it != last; ++it) {
    repeated.push_back(it->second);
  }
  // Comparing the whole vector checks the number of entries as well as their order.
  EXPECT_EQ(repeated, (std::vector<std::string>{"one", "two"}));
  ASSERT_EQ(md.count("x-trace-bin"), 1u);
  // The explicit length of 4 is needed because the value starts with a zero byte, at which a plain
  // C string would end.
  EXPECT_EQ(md.find("x-trace-bin")->second, std::string("\x00\x01\xfe\xff", 4));
  // The peer does get a user-agent, but the one of the forwarding client: the caller's own, which
  // names grpc-node-js, is left out by IsPropagatedMetadata.
  ASSERT_EQ(md.count("user-agent"), 1u);
  EXPECT_EQ(md.find("user-agent")->second.find("grpc-node-js"), std::string::npos);

  // An entry that gRPC C++ would refuse to send is dropped; the valid ones still pass.
  auto raw = results["invalid header value"];
  auto rawCall = peerCallWithText(gateway.Peer(), "raw");
  // Either outcome is accepted: a request that reached the peer must have succeeded without x-bad,
  // and one that did not must have failed.
  if (rawCall.has_value()) {
    EXPECT_EQ(raw.value("code", -1), 0) << raw.dump();
    EXPECT_EQ(rawCall->Metadata.count("x-bad"), 0u);
    EXPECT_EQ(rawCall->Metadata.count("x-good"), 1u);
  } else {
    // gRPC refused the request itself; the process must still serve (checked above).
    EXPECT_NE(raw.value("code", 0), 0) << raw.dump();
  }
}

}  // namespace
}  // namespace dmzproxy::gateway
