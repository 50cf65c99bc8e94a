#include "pkg/gateway/interceptor.h"

#include <gtest/gtest.h>

namespace dmzproxy::gateway {
namespace {

TEST(MetadataPropagationTest, PassesOnlyWhatGRPCAcceptsAndIsNotReserved) {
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
      {"host", "example", false},
      {"grpc-timeout", "1S", false},
      {"grpc-trace-bin", "x", false},
      {"grpc-accept-encoding", "gzip", false},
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
