/*
 * Checks the service descriptions against the schemas, then runs the inner server against a cloud
 * gateway that cannot be reached or comes up late. The CloudServiceTest cases build services or
 * walk descriptors without sending a call, so they need no cloud. The InnerServerTest cases go
 * through NewGRPCInnerServer, and the last one uses real loopback sockets with a sandbox cloud.
 */
#include "internal/app/proto/inner/innerServices.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

#include "internal/app/proto/inner/cloudService.h"
#include "internal/app/proto/inner/server.h"
#include "pkg/gateway/serviceTable.h"
#include "proto/credentialFields.h"
#include "sandbox/mediaGrpc/mediaGrpc.h"

namespace dmzproxy::inner {
namespace {

logger::LoggerPtr quietLogger() {
  return std::make_shared<logger::Logger>(static_cast<int8_t>(logger::Level::Fatal),
                                          std::vector<std::unique_ptr<logger::Sink>>{});
}

// NewCloudService requires a pool that is not null, but the tests that use this one make no call,
// so nothing has to listen at the address.
std::shared_ptr<const gateway::ChannelPool> unusedPool() {
  return std::make_shared<const gateway::ChannelPool>("127.0.0.1:1",
                                                      grpc::InsecureChannelCredentials(), 1);
}

TEST(CloudServiceTest, DescriptionsNameEveryMethodOfTheirSchema) {
  struct Case {
    CloudService description;
    size_t forwarded, methods;
  };
  // The numbers are written out by hand, so moving a method between lists or changing a schema
  // must be matched here. For the audit service, 1 forwarded and 4 unforwarded names make 5.
  const Case cases[] = {
      {MkMethods(), 22, 63},
      {CapiMethods("org-1"), 28, 93},
      {TechAuthenticationMethods(), 1, 1},
      {OrvoVideoApiMethods(), 33, 35},
      {OrvoVideoTaskServiceMethods(), 16, 23},
      {AuditServiceMethods(), 1, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description.FullName);
    EXPECT_EQ(c.description.Forwarded.size(), c.forwarded);
    EXPECT_EQ(c.description.Forwarded.size() + c.description.Unforwarded.size(), c.methods);
    auto service = NewCloudService(c.description, quietLogger(), unusedPool());
    ASSERT_TRUE(service.ok()) << service.status().message();
    EXPECT_EQ(service->Table().Methods().size(), c.methods);
    // Counts the handlers on the finished service, not the names in the description: a forwarded
    // method must have one and an unforwarded method none.
    size_t handled = 0;
    for (const auto& method : service->Table().Methods()) {
      handled += service->UnaryHandlerOf(method) != nullptr ? 1 : 0;
    }
    EXPECT_EQ(handled, c.forwarded);
  }
}

TEST(CloudServiceTest, RefusesADescriptionThatDoesNotMatchTheSchema) {
  // The audit service: Hit (unary), Search, SearchOnStream (server-streaming), EstimateForSearch,
  // GetMessageTypes; Hit answers google.protobuf.Empty.
  const std::vector<std::string_view> rest = {"Search", "SearchOnStream", "EstimateForSearch",
                                              "GetMessageTypes"};
  struct Case {
    std::string name;
    CloudService description;
    std::string error;
  };
  // NewCloudService returns its first error, so a case must pass the checks that come before the
  // one it aims at. In "not listed" both EstimateForSearch and GetMessageTypes are missing, and
  // the message names the one that comes first in the schema. The left-out cases use a service
  // with a single method, so its lists are complete and the field path is reached.
  const Case cases[] = {
      {"unknown service",
       {"st_audit_service.Nothing", "l", {}, {}},
       "unknown service st_audit_service.Nothing"},
      {"unknown method",
       {"st_audit_service.AuditService", "l", {{"Hit"}, {"Miss"}}, rest},
       "service st_audit_service.AuditService has no method Miss"},
      {"listed twice",
       {"st_audit_service.AuditService",
        "l",
        {{"Hit"}},
        {"Hit", "Search", "SearchOnStream", "EstimateForSearch", "GetMessageTypes"}},
       "method Hit of service st_audit_service.AuditService is listed twice"},
      {"not listed",
       {"st_audit_service.AuditService", "l", {{"Hit"}}, {"Search", "SearchOnStream"}},
       "method EstimateForSearch of service st_audit_service.AuditService is not listed"},
      {"streaming forwarded",
       {"st_audit_service.AuditService",
        "l",
        {{"Hit"}, {"SearchOnStream"}},
        {"Search", "EstimateForSearch", "GetMessageTypes"}},
       "method SearchOnStream of service st_audit_service.AuditService is server-streaming and "
       "cannot be forwarded"},
      {"left-out field the response lacks",
       {"st_users_service.TechAuthentication", "l", {{"GetTechCreateIfNotExists", {"Tokn"}}}, {}},
       "method GetTechCreateIfNotExists of service st_users_service.TechAuthentication: response "
       "type st_users_service.TechAuthResponse has no field path Tokn"},
      {"left-out path below a text field",
       {"st_users_service.TechAuthentication",
        "l",
        {{"GetTechCreateIfNotExists", {"Token.AccessToken.x"}}},
        {}},
       "method GetTechCreateIfNotExists of service st_users_service.TechAuthentication: response "
       "type st_users_service.TechAuthResponse has no field path Token.AccessToken.x"},
      {"left-out path below a missing field",
       {"st_users_service.TechAuthentication",
        "l",
        {{"GetTechCreateIfNotExists", {"Tokn.AccessToken"}}},
        {}},
       "method GetTechCreateIfNotExists of service st_users_service.TechAuthentication: response "
       "type st_users_service.TechAuthResponse has no field path Tokn.AccessToken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = NewCloudService(c.description, quietLogger(), unusedPool());
    ASSERT_FALSE(service.ok());
    EXPECT_EQ(service.status().message(), c.error);
  }
}

// The field named by `path` ("Token.AccessToken") below `type`, or nullptr.
const google::protobuf::FieldDescriptor* fieldAtPath(const google::protobuf::Descriptor* type,
                                                     std::string_view path) {
  const google::protobuf::FieldDescriptor* field = nullptr;
  // Walks the path on its own because fieldAt has internal linkage in cloudService.cpp. For
  // "Token.AccessToken" the first round reads positions 0 to 5 and finds Token; the second starts
  // at 6, finds no further dot, so dot becomes the length 17 and the AccessToken field is
  // returned.
  for (size_t start = 0; type != nullptr && start <= path.size();) {
    size_t dot = std::min(path.find('.', start), path.size());
    field = type->FindFieldByName(std::string(path.substr(start, dot - start)));
    if (field == nullptr || dot == path.size()) {
      return field;
    }
    type = field->message_type();
    start = dot + 1;
  }
  return nullptr;
}

// Every credential field that a message of `type` can hold, at any depth.
void credentialsBelow(const google::protobuf::Descriptor* type,
                      std::set<const google::protobuf::Descriptor*>& seen,
                      std::set<const google::protobuf::FieldDescriptor*>& out) {
  // Message types may contain themselves, directly or through others, and without this check the
  // recursion would not end. Visiting a type once is enough, since fields are collected and not
  // the paths to them.
  if (!seen.insert(type).second) {
    return;
  }
  for (int i = 0; i < type->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* field = type->field(i);
    // A credential field is not descended into, because leaving it out takes everything below it
    // away as well.
    if (schema::IsCredentialField(*field)) {
      out.insert(field);
    } else if (field->message_type() != nullptr) {
      credentialsBelow(field->message_type(), seen, out);
    }
  }
}

// The schemas' credential list leaves out of a result line only what the method's own LeftOut
// names, so that a listed message type never takes away more of an answer than the method
// keeps out.
TEST(CloudServiceTest, CredentialListLeavesOutOnlyTheMethodsOwnFields) {
  const CloudService descriptions[] = {
      MkMethods(),           CapiMethods("org-1"),          TechAuthenticationMethods(),
      OrvoVideoApiMethods(), OrvoVideoTaskServiceMethods(), AuditServiceMethods(),
  };
  for (const auto& description : descriptions) {
    auto table = gateway::NewServiceTable(description.FullName);
    ASSERT_TRUE(table.ok()) << table.status().message();
    for (const auto& method : description.Forwarded) {
      SCOPED_TRACE(std::string(description.FullName) + "/" + std::string(method.Name));
      // Relies on the name being in the schema, as Find gives null otherwise;
      // DescriptionsNameEveryMethodOfTheirSchema checks that.
      const gateway::MethodEntry& entry = *table->Find(method.Name);
      std::set<const google::protobuf::FieldDescriptor*> leftOut;
      for (auto path : method.LeftOut) {
        leftOut.insert(fieldAtPath(entry.Response, path));
      }
      std::set<const google::protobuf::Descriptor*> seen;
      std::set<const google::protobuf::FieldDescriptor*> credentials;
      credentialsBelow(entry.Response, seen, credentials);
      // Checked in one direction: a method may leave out more than the credential list names, but
      // a credential field in its response that LeftOut lacks fails the test by name.
      for (const auto* field : credentials) {
        EXPECT_TRUE(leftOut.contains(field)) << field->full_name() << " is left out as well";
      }
    }
  }
}

TEST(InnerServerTest, ACloudConnectionThatCannotBeMadeStopsTheServer) {
  configs::Config config;
  config.CloudGateway.Host = "127.0.0.1";
  config.CloudGateway.Port = 1;
  config.CloudGateway.TLSEnabled = true;
  config.CloudGateway.CaCertClientsGWFile = "/nonexistent/ca.pem";
  config.CloudGateway.ClientCertFile = "/nonexistent/client.pem";
  config.CloudGateway.ClientKeyFile = "/nonexistent/client.key";
  // The credentials are loaded before a channel is made, so the missing CA file is what fails and
  // port 1 is not dialled. The expected text is the bare file error, which shows that nothing is
  // added to it on the way up.
  auto server = NewGRPCInnerServer(quietLogger(), 0, config);
  ASSERT_FALSE(server.ok());
  EXPECT_EQ(server.status().message(), "open /nonexistent/ca.pem: No such file or directory");
}

// A loopback port that nothing listens on a moment after the call.
int freePort() {
  // The port in addr stays 0, which asks the kernel to choose a free one; getsockname then reads
  // the choice back in network byte order. The socket is bound but not put into listening state,
  // so closing it leaves no listener behind.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

grpc::Status callInner(int port, const std::string& path) {
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  // Bounds the wait below, since a call that gets no answer ends with DEADLINE_EXCEEDED after
  // three seconds.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(3));
  // Zero bytes are a valid protobuf encoding of a message with no field set, so one request fits
  // whatever method the path names.
  grpc::Slice empty("");
  grpc::ByteBuffer request(&empty, 1);
  grpc::ByteBuffer response;
  grpc::Status status;
  bool done = false;
  std::mutex mu;
  std::condition_variable cv;
  // The callback runs on a gRPC thread and writes to this function's locals, so the function must
  // not return before it has run. Notifying under the lock keeps cv alive for the call, because
  // the waiter cannot go on until the lock is released.
  stub.UnaryCall(&context, path, grpc::StubOptions(), &request, &response, [&](grpc::Status s) {
    std::lock_guard<std::mutex> hold(mu);
    status = std::move(s);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> hold(mu);
  // The predicate also covers a callback that finished before the wait began.
  cv.wait(hold, [&] { return done; });
  return status;
}

TEST(InnerServerTest, AGatewayDownAtStartServesOnceItIsUp) {
  configs::Config config;
  config.CloudGateway.Host = "127.0.0.1";
  // Kept in the config so that the sandbox cloud can later open the very port that the server has
  // been dialling.
  config.CloudGateway.Port = freePort();
  auto server = NewGRPCInnerServer(quietLogger(), 0, config);
  ASSERT_TRUE(server.ok()) << server.status().message();
  ASSERT_TRUE((*server)->Start("127.0.0.1:0").ok());
  // The method has to be a forwarded one: an unforwarded method would answer Unimplemented whether
  // or not the cloud is up.
  const std::string path = "/proto.ApiClients/GetTicket";
  EXPECT_EQ(callInner((*server)->Port(), path).error_code(), grpc::StatusCode::UNAVAILABLE);

  sandbox::MediaGrpc cloud({.Threads = 1, .Record = true});
  ASSERT_TRUE(cloud.Start("127.0.0.1:" + std::to_string(config.CloudGateway.Port)).ok());
  grpc::Status status;
  // After a failed attempt a gRPC channel waits for a growing backoff before it dials again, so
  // calls can still fail for a while once the cloud is up. 300 rounds with pauses of 100 ms allow
  // at least 30 seconds for the reconnection.
  for (int i = 0; i < 300; ++i) {
    status = callInner((*server)->Port(), path);
    if (status.ok()) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(status.ok()) << status.error_message();
  // An OK status alone would not show where the answer came from; the recorded call proves that
  // the request reached the cloud.
  EXPECT_FALSE(cloud.Calls().empty());
}

}  // namespace
}  // namespace dmzproxy::inner
