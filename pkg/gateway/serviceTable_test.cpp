/*
 * Checks a table built from the linked gatewaytest schema against a handwritten list, and the
 * error for a service the pool lacks. The first test compares entries by position, so it pins
 * schema order as well as content. It then looks each name up again to show that the index and the
 * list agree.
 */
#include "pkg/gateway/serviceTable.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "gatewaytest.pb.h"

namespace dmzproxy::gateway {
namespace {

TEST(ServiceTableTest, HoldsMethodsInSchemaOrder) {
  // Linking the generated messages puts the schema into the generated pool.
  gatewaytest::EchoRequest link;
  auto table = NewServiceTable("gatewaytest.Echo");
  // Stops the test here on an error, before table-> would reach for a value that is not there.
  ASSERT_TRUE(table.ok()) << table.status().message();
  EXPECT_EQ(table->FullName(), "gatewaytest.Echo");
  EXPECT_EQ(table->SchemaFile(), "gatewaytest.proto");
  struct Want {
    std::string name, path, request, response;
    MethodKind kind;
  };
  const Want want[] = {
      {"Say", "/gatewaytest.Echo/Say", "gatewaytest.EchoRequest", "gatewaytest.EchoResponse",
       MethodKind::Unary},
      {"SayAgain", "/gatewaytest.Echo/SayAgain", "gatewaytest.EchoRequest",
       "gatewaytest.EchoResponse", MethodKind::Unary},
      {"Quiet", "/gatewaytest.Echo/Quiet", "gatewaytest.PingMessage", "gatewaytest.EchoResponse",
       MethodKind::Unary},
      {"Watch", "/gatewaytest.Echo/Watch", "gatewaytest.EchoRequest", "gatewaytest.EchoResponse",
       MethodKind::ServerStream},
      {"WatchQuietly", "/gatewaytest.Echo/WatchQuietly", "gatewaytest.EchoRequest",
       "gatewaytest.EchoResponse", MethodKind::ServerStream},
  };
  // An ASSERT, because the loop below indexes Methods() up to the size of want.
  ASSERT_EQ(table->Methods().size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].name);
    const auto& m = table->Methods()[i];
    EXPECT_EQ(m.Name, want[i].name);
    EXPECT_EQ(m.FullPath, want[i].path);
    EXPECT_EQ(m.Request->full_name(), want[i].request);
    EXPECT_EQ(m.Response->full_name(), want[i].response);
    EXPECT_EQ(m.RequestPrototype->GetDescriptor(), m.Request);
    EXPECT_EQ(m.Kind, want[i].kind);
    EXPECT_EQ(m.Index, i);
    // Compares addresses: Find hands out the entry inside Methods(), not a copy.
    EXPECT_EQ(table->Find(want[i].name), &m);
  }
  // Lookup is by exact name, so "say" does not find Say.
  EXPECT_EQ(table->Find("say"), nullptr);
  EXPECT_EQ(table->Find(""), nullptr);
}

TEST(ServiceTableTest, UnknownServiceIsAnError) {
  auto table = NewServiceTable("gatewaytest.Missing");
  ASSERT_FALSE(table.ok());
  EXPECT_EQ(table.status().message(), "unknown service gatewaytest.Missing");
}

}  // namespace
}  // namespace dmzproxy::gateway
