#include "pkg/gateway/interceptor.h"

#include <gtest/gtest.h>

namespace dmzproxy::gateway {
namespace {

TEST(MetadataPropagationTest, PassesWhatGRPCAcceptsAndNeitherReservesNorOwns) {
  struct Case {
    std::string key, value;
    bool passes;
  };
  const Case cases[] = {
      {"authorization", "Bearer abc", true},
      {"x-trace-id", "0af7651916cd43dd8448eb211c80319c", true},
      {"x_under.dot-9", "printable ~ text", true},
      {"x-data-bin", std::string("\x00\n\xff", 3), true},  // binary values are free
      {"-bin", "text", true},  // "-bin" alone is no binary key to gRPC: its value must be text
      {"-bin", std::string("\x00", 1), false},
      {"x-empty", "", true},
      {":authority", "localhost", false},
      {":path", "/a/b", false},
      {"content-type", "application/grpc", false},
      {"user-agent", "grpc-c++/1.51", false},
      {"te", "trailers", false},
      // The transport's reserved names.
      {"grpc-timeout", "1S", false},
      {"grpc-encoding", "gzip", false},
      {"grpc-message", "m", false},
      {"grpc-message-type", "t", false},
      {"grpc-status", "0", false},
      // Other keys of gRPC's own travel like any.
      {"grpc-custom", "v", true},
      {"grpc-status-details-bin", std::string("\x08\x05", 2), true},
      {"grpc-lb-token", "t", true},
      {"lb-token", "t", true},
      {"host", "example", true},
      // The keys that gRPC C++ owns.
      {"grpc-accept-encoding", "gzip", false},
      {"grpc-internal-encoding-request", "gzip", false},
      {"grpc-previous-rpc-attempts", "2", false},
      {"grpc-retry-pushback-ms", "100", false},
      {"grpc-trace-bin", "x", false},
      {"grpc-tags-bin", "x", false},
      {"grpc-server-stats-bin", "x", false},
      {"endpoint-load-metrics-bin", "x", false},
      {"lb-cost-bin", "x", false},
      {"grpclb_client_stats", "x", false},  // gRPC C++ aborts on it
      {"content-length", "5", false},
      {"X-Upper", "v", false},
      {"x key", "v", false},
      {"", "v", false},
      {"x-tab", "a\tb", false},
      {"x-newline", "a\nb", false},
      {"x-del", "a\x7f", false},
      {"x-latin", "caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(IsPropagatedMetadata(c.key, c.value), c.passes);
  }
}

}  // namespace
}  // namespace dmzproxy::gateway
