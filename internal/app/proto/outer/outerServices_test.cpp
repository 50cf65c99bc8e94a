/*
 * Runs the registered outer services end to end: a generic client sends raw bytes to a gateway
 * server, which looks servers up in a map the test fills and dials one recording media server for
 * all kinds. Tests then compare three views of a call: the client's status and bytes, the calls
 * the media server recorded, and the captured log lines. A dial counter shows when connections are
 * reused. The map, the counter and the forced dial error are shared with the server's threads, so
 * they are touched under one lock.
 */
#include "internal/app/proto/outer/outerServices.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

#include "dmz_proxy/dmz_proxy.pb.h"
#include "internal/app/proto/outer/testLog.h"
#include "sandbox/mediaGrpc/mediaGrpc.h"

namespace dmzproxy::outer {
namespace {

using services::ServiceID;
using services::ServiceType;

// Handed to the services as the proxy's own identifier. The health cases compare against it
// exactly, and one adds a trailing space to show that a near match fails.
constexpr char kNodeID[] = "127.0.0.1:9090_dc-1";
// Field 1999 as a varint 7: a field that no schema defines.
const std::string kUnknownField("\xf8\x7c\x07", 3);

// One call's outcome as the client saw it. The response stays as bytes because the forwarded
// methods answer with many different types; it is empty when no message came back.
struct Answer {
  grpc::Status Status;
  std::string Response;
  std::multimap<std::string, std::string> Headers;
};

// The outer services on a gateway server, over a fleet the test fills, in front of one
// stand-in media server that plays every kind.
class OuterServicesTest : public ::testing::Test {
 protected:
  // The media server starts first because Enter needs its port. Both servers bind port 0, so the
  // system picks free ports, which are read back through Port().
  void SetUp() override {
    ASSERT_TRUE(media.Start("127.0.0.1:0").ok());
    server = std::make_unique<gateway::Server>(gateway::ServerOptions{
        .Credentials = nullptr,
        .UnaryChain = OuterUnaryChain(false),
        .StreamChain = OuterStreamChain(false),
        .Threads = 2,
        .Logger = log.Logger(),
        .Replies = nullptr,
    });
    // Looks in the map at the moment of the call, so a test can add or remove servers between
    // calls without rebuilding the services.
    FleetLookup lookup = [this](ServiceType type,
                                const ServiceID& id) -> std::shared_ptr<const services::Service> {
      std::lock_guard<std::mutex> hold(fleetLock);
      auto it = fleet.find({type, id.String()});
      return it == fleet.end() ? nullptr : it->second;
    };
    DialFunc plaintext = PlaintextDial(1);
    // Wraps the real dial to count and to fail on demand. The count rises before the error is
    // checked, so failed attempts are included in Dials().
    DialFunc dial = [this, plaintext](const std::string& target) -> Result<Connection> {
      std::lock_guard<std::mutex> hold(fleetLock);
      ++dials;
      if (!dialError.empty()) {
        return Status::Error(dialError);
      }
      return plaintext(target);
    };
    ASSERT_TRUE(RegisterOuterServices(*server, log.Logger(), kNodeID, lookup, dial).ok());
    ASSERT_TRUE(server->Start("127.0.0.1:0").ok());
    stub = std::make_unique<grpc::GenericStub>(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server->Port()), grpc::InsecureChannelCredentials()));
  }

  // Adds a server of the given kind, or replaces the one already under that identifier. All
  // entries point at the same media server; kinds differ only by their key and type. The status is
  // stored before the entry becomes visible in the map.
  void Enter(ServiceType type, const std::string& id, std::string_view status) {
    auto s = std::make_shared<services::Service>(
        "127.0.0.1", media.Port(), type, services::Meta{}, services::HealthCheck{},
        std::make_shared<const services::ProxyAddresses>(), "dc-1");
    s->Status.Store(status);
    std::lock_guard<std::mutex> hold(fleetLock);
    fleet[{type, id}] = std::move(s);
  }

  // Sends the bytes to any path without a generated stub, so the request is neither parsed nor
  // encoded again on the client side. The deadline of 20 seconds bounds the wait: a call that
  // hangs ends with an error status.
  Answer Call(const std::string& path, const std::string& request) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    grpc::CompletionQueue cq;
    grpc::Slice slice(request);
    grpc::ByteBuffer sent(&slice, 1);
    auto rpc = stub->PrepareUnaryCall(&context, path, sent, &cq);
    rpc->StartCall();
    grpc::ByteBuffer received;
    Answer out;
    // Finish only registers where the results go. The status and the received buffer are filled
    // once Next returns, so neither may be read before it. A null tag is enough because the queue
    // has a single operation.
    rpc->Finish(&received, &out.Status, nullptr);
    void* tag;
    bool ok;
    cq.Next(&tag, &ok);
    std::vector<grpc::Slice> slices;
    // After a failed call the buffer may hold no message, and the response stays empty. A long
    // message can arrive in several slices, which are joined in order.
    if (received.Valid() && received.Dump(&slices).ok()) {
      for (const auto& s : slices) {
        out.Response.append(reinterpret_cast<const char*>(s.begin()), s.size());
      }
    }
    for (const auto& [k, v] : context.GetServerInitialMetadata()) {
      out.Headers.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    return out;
  }

  void Remove(ServiceType type, const std::string& id) {
    std::lock_guard<std::mutex> hold(fleetLock);
    fleet.erase({type, id});
  }

  int Dials() {
    std::lock_guard<std::mutex> hold(fleetLock);
    return dials;
  }
  // An empty text switches the failure off again.
  void FailDials(std::string error) {
    std::lock_guard<std::mutex> hold(fleetLock);
    dialError = std::move(error);
  }

  testing::LogLines log;
  sandbox::MediaGrpc media{{.Threads = 2}};
  std::unique_ptr<gateway::Server> server;
  std::unique_ptr<grpc::GenericStub> stub;

  std::mutex fleetLock;  // guards the three below
  // The key joins kind and identifier, so the same identifier under another kind is a different
  // entry.
  std::map<std::pair<ServiceType, std::string>, std::shared_ptr<services::Service>> fleet;
  int dials = 0;
  std::string dialError;
};

// A request of `type` whose ProxyInfo names `id` (none when `id` is null), with an unknown field.
std::string RequestFor(const google::protobuf::Descriptor* type, const char* id) {
  // Builds the message from its descriptor, so one helper serves the request types of all
  // services. The caller owns what New returns, hence the unique_ptr.
  std::unique_ptr<google::protobuf::Message> m(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
  // An empty identifier and a null one differ on purpose: "" sends a ProxyInfo whose ServiceID is
  // empty, null sends no ProxyInfo. A non-null identifier requires that the type has the field,
  // since the lookup's result is used unchecked.
  if (id != nullptr) {
    const auto* field = type->FindFieldByName("ProxyInfo");
    auto* info = m->GetReflection()->MutableMessage(m.get(), field);
    info->GetReflection()->SetString(info, info->GetDescriptor()->FindFieldByName("ServiceID"), id);
  }
  // Appending to the encoded bytes gives a valid message, because the wire format is a plain
  // sequence of fields.
  return m->SerializeAsString() + kUnknownField;
}

// What the tests expect of one forwarded service. NotFound is the whole error message the client
// gets, while NotFoundLog is only the start of the logged text, which ends with the identifier.
struct Kind {
  const char* Service;
  ServiceType Type;
  const char* ID;
  const char* Logger;
  const char* LogKind;
  const char* NotFound;
  const char* NotFoundLog;
};

// These texts are compared character by character with what the services send and log, so a change
// of wording there must be repeated here.
const Kind kKinds[] = {
    {"sfu.Sfu", ServiceType::Sfu, "sfu-1", "grpc-outer-server", "", "sfu service not found",
     "sfu StartEvent sfu not found: "},
    {"proto.AudioHub", ServiceType::AudioHub, "hub-1", "grpc-outer-server", "",
     "audiohubService not found", "audiohubService not found: "},
    {"recorder.Recorder", ServiceType::Recorder, "rec-1", "grpc-outer-server", "",
     "recorderService not found", "recorderService not found: "},
    {"sipserver.Sipserver", ServiceType::SipServer, "sip-1", "grpc-outer-server-sipserver", "",
     "sipserver not found", "sip StartEvent sip not fount: "},
    {"siptranslator.Siptranslator", ServiceType::SipTranslator, "tr-1",
     "grpc-outer-server-siptranslator", " SipTranslator", "siptranslator not found",
     "siptranslator StartEvent siptranslator not fount: "},
    {"transcoder_server.TranscoderServer", ServiceType::SipTranscoder, "tc-1",
     "grpc-outer-server-transcoder", " Transcoder", "transcoder not found",
     "transcoder StartEvent transcoder not fount: "},
};

// Walks the schemas' descriptors instead of a list of names, so a method added to a schema is
// exercised too and shows up in the totals at the end.
TEST_F(OuterServicesTest, EveryMethodOfEveryServiceIsForwardedOrUnimplemented) {
  const std::set<std::string> unforwarded = {
      "AddTrack",      "AttachSpeaker",        "ConnectSFUDirect", "ConnectSFUPC",
      "DetachSpeaker", "GetActiveVoiceDetect", "SetMicState",      "SetNoiseSuppressionState"};
  // The servers are entered as critical, and the calls below must still reach them: routing does
  // not depend on health.
  for (const auto& kind : kKinds) {
    Enter(kind.Type, kind.ID, services::kStatusCritical);
  }
  int forwardedCount = 0;
  int unforwardedCount = 0;
  for (const auto& kind : kKinds) {
    const auto* service =
        google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(kind.Service);
    ASSERT_NE(service, nullptr) << kind.Service;
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* method = service->method(i);
      const std::string path = "/" + std::string(kind.Service) + "/" + method->name();
      SCOPED_TRACE(path);
      // Cleared for each method, so the calls and lines checked below belong to this method alone.
      media.ClearCalls();
      log.Clear();
      const std::string request = RequestFor(method->input_type(), kind.ID);
      Answer answer = Call(path, request);
      // The set applies to the audio hub only; a method with one of these names in another service
      // must still be forwarded.
      if (kind.Type == ServiceType::AudioHub && unforwarded.contains(method->name())) {
        ++unforwardedCount;
        EXPECT_EQ(answer.Status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
        EXPECT_EQ(answer.Status.error_message(), "method " + method->name() + " not implemented");
        EXPECT_TRUE(media.Calls().empty());
        EXPECT_TRUE(log.Lines().empty()) << ::testing::PrintToString(log.Lines());
        continue;
      }
      ++forwardedCount;
      EXPECT_TRUE(answer.Status.ok()) << answer.Status.error_message();
      auto calls = media.Calls();
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].Path, path);
      // Compares the whole byte string, unknown field included, so a gateway that dropped or
      // reordered anything would fail here.
      EXPECT_EQ(calls[0].Request, request);
      EXPECT_EQ(
          log.Matching(
                 {"\"level\":\"[DEBUG]\"", "\"logger\":\"[" + std::string(kind.Logger) + "]\"",
                  "\"msg\":\"call " + method->name() + kind.LogKind + " at " + kind.ID + "\""})
              .size(),
          1u)
          << ::testing::PrintToString(log.Lines());
    }
  }
  // Together 66 methods. The fixed totals catch a schema that gained or lost a method, and also a
  // loop that silently ran over nothing.
  EXPECT_EQ(forwardedCount, 58);
  EXPECT_EQ(unforwardedCount, 8);
  // One connection per identifier and kind, reused by all of its methods.
  EXPECT_EQ(Dials(), 6);
}

TEST_F(OuterServicesTest, EachServiceLooksOnlyInItsOwnKind) {
  for (const auto& kind : kKinds) {
    Enter(kind.Type, kind.ID, services::kStatusPassing);
  }
  for (const auto& kind : kKinds) {
    const auto* service =
        google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(kind.Service);
    // One method per service is enough here, since the lookup's kind belongs to the service and
    // not to the method.
    const auto* method = service->method(0);
    // The identifier of another kind's server, the empty identifier, and no ProxyInfo at all.
    const char* other = kind.Type == ServiceType::Sfu ? "hub-1" : "sfu-1";
    // The first identifier does exist in the fleet, but under another kind: the SFU service is
    // asked for "hub-1", the others for "sfu-1". A lookup that ignored the kind would find it and
    // forward the call.
    for (const char* id : {other, "", static_cast<const char*>(nullptr)}) {
      const std::string shown = id == nullptr ? "" : id;
      SCOPED_TRACE(std::string(kind.Service) + " with \"" + shown + "\"");
      log.Clear();
      Answer answer = Call("/" + std::string(kind.Service) + "/" + method->name(),
                           RequestFor(method->input_type(), id));
      EXPECT_EQ(answer.Status.error_code(), grpc::StatusCode::UNAVAILABLE);
      EXPECT_EQ(answer.Status.error_message(), kind.NotFound);
      // For sfu.Sfu asked for "hub-1" this expects one warning, "sfu StartEvent sfu not found:
      // hub-1". The next check wants the usual call line as well, so a call is logged even when
      // routing fails.
      EXPECT_EQ(
          log.Matching({"\"level\":\"[WARN]\"", "\"logger\":\"[" + std::string(kind.Logger) + "]\"",
                        "\"msg\":\"" + std::string(kind.NotFoundLog) + shown + "\""})
              .size(),
          1u)
          << ::testing::PrintToString(log.Lines());
      EXPECT_EQ(
          log.Matching({"\"msg\":\"call " + method->name() + kind.LogKind + " at " + shown + "\""})
              .size(),
          1u);
    }
  }
  // After 6 services with 3 identifiers each, 18 calls in all, no server was contacted and no
  // connection was even attempted.
  EXPECT_TRUE(media.Calls().empty());
  EXPECT_EQ(Dials(), 0);
}

TEST_F(OuterServicesTest, DialFailureAnswersInternalAndIsTriedAgain) {
  Enter(ServiceType::Recorder, "rec-1", services::kStatusPassing);
  const auto* method = google::protobuf::DescriptorPool::generated_pool()
                           ->FindServiceByName("recorder.Recorder")
                           ->FindMethodByName("StartRecordToFile");
  const std::string path = "/recorder.Recorder/StartRecordToFile";
  FailDials("unusable target 127.0.0.1:0");
  Answer failed = Call(path, RequestFor(method->input_type(), "rec-1"));
  EXPECT_EQ(failed.Status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(failed.Status.error_message(), "unusable target 127.0.0.1:0");
  EXPECT_EQ(log.Matching({"\"level\":\"[WARN]\"",
                          "\"msg\":\"recorderClient create failed with err: unusable target "
                          "127.0.0.1:0\""})
                .size(),
            1u)
      << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(media.Calls().empty());

  // The second call must dial again and succeed. Two dials in total show that the failed attempt
  // was not kept in the cache; a remembered failure would leave the count at 1.
  FailDials("");
  EXPECT_TRUE(Call(path, RequestFor(method->input_type(), "rec-1")).Status.ok());
  EXPECT_EQ(Dials(), 2);
}

TEST_F(OuterServicesTest, HealthCheckAnswersFromTheFleetOfTheRequestedKind) {
  Enter(ServiceType::Sfu, "sfu-1", services::kStatusPassing);
  Enter(ServiceType::AudioHub, "hub-1", services::kStatusCritical);
  Enter(ServiceType::SipTranscoder, "tc-1", services::kStatusPassing);
  // An empty status must come back as an OK answer with empty Health, distinct from a missing
  // server.
  Enter(ServiceType::KmsService, "kms-1", "");

  struct Case {
    int type;
    std::string id;
    grpc::StatusCode code;
    std::string text;  // Health, or the error's message
    std::string host = {};
    int port = 0;
  };
  // The second row repeats the first with a destination host and port set, which must not change
  // the answer. Rows with types 3 and 9 use identifiers that exist only under other kinds.
  std::vector<Case> cases = {
      {0, "sfu-1", grpc::StatusCode::OK, "passing"},
      {0, "sfu-1", grpc::StatusCode::OK, "passing", "elsewhere", 1},
      {1, "hub-1", grpc::StatusCode::OK, "critical"},
      {7, "tc-1", grpc::StatusCode::OK, "passing"},
      {10, "kms-1", grpc::StatusCode::OK, ""},
      {3, "sfu-1", grpc::StatusCode::INTERNAL, "bad end"},
      {9, "tc-1", grpc::StatusCode::INTERNAL, "bad end"},
      {2, kNodeID, grpc::StatusCode::OK, "passing"},
      {2, "sfu-1", grpc::StatusCode::INTERNAL, "bad end"},
      {2, std::string(kNodeID) + " ", grpc::StatusCode::INTERNAL, "bad end"},
      {11, "sfu-1", grpc::StatusCode::FAILED_PRECONDITION, "this service type is unprocessable"},
      {-1, kNodeID, grpc::StatusCode::FAILED_PRECONDITION, "this service type is unprocessable"},
  };
  // Adds the empty identifier for the 11 valid types. Type 2 belongs here too, because an empty
  // text is not the proxy's identifier. With the 12 rows above this makes 23 cases.
  for (int type = 0; type <= 10; ++type) {
    cases.push_back({type, "", grpc::StatusCode::INTERNAL, "bad end"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + " id \"" + c.id + "\"");
    dmz_proxy::HealthCheckRequest request;
    request.set_serviceid(c.id);
    request.set_servicetype(static_cast<dmz_receiver::ServiceType>(c.type));
    request.set_destinationhost(c.host);
    request.set_destinationport(c.port);
    log.Clear();
    Answer answer = Call("/dmz_proxy.DmzProxyOuter/HealthCheck", request.SerializeAsString());
    ASSERT_EQ(answer.Status.error_code(), c.code) << answer.Status.error_message();
    // The milliseconds vary from run to run, so only the text on either side of the number is
    // matched.
    auto lines = log.Matching({"\"level\":\"[DEBUG]\"", "\"logger\":\"[grpc-outer-server]\"",
                               "\"msg\":\"call, time=", " ms\"", "\"method\":\"HealthCheck\""});
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.Lines());
    if (c.code == grpc::StatusCode::OK) {
      dmz_proxy::HealthCheckResponse response;
      ASSERT_TRUE(response.ParseFromString(answer.Response));
      EXPECT_EQ(response.health(), c.text);
      EXPECT_NE(lines[0].find("\"err\":null"), std::string::npos) << lines[0];
    } else {
      EXPECT_EQ(answer.Status.error_message(), c.text);
      EXPECT_NE(lines[0].find("\"resp\":\"<nil>\""), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("\"err\":\"rpc error: code = "), std::string::npos) << lines[0];
      // The closing quote is part of the search, so the logged description must end exactly where
      // the expected text does.
      EXPECT_NE(lines[0].find(" desc = " + c.text + "\""), std::string::npos) << lines[0];
    }
  }
}

// Counts this process's open descriptors from the /proc directory of Linux. The descriptor used
// for reading the directory can be counted too, but it weighs the same in each measurement and
// cancels out when two counts are compared.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// Each version change gives a server a new identifier; the first call under it dials anew, and
// the connection of the old one closes, on both ends.
TEST_F(OuterServicesTest, VersionChangesLeaveNoConnectionsBehind) {
  const auto* startEvent = google::protobuf::DescriptorPool::generated_pool()
                               ->FindServiceByName("sfu.Sfu")
                               ->FindMethodByName("StartEvent");
  auto callVersion = [&](int version) {
    const std::string id = "sfu-1_v" + std::to_string(version);
    return Call("/sfu.Sfu/StartEvent", RequestFor(startEvent->input_type(), id.c_str())).Status;
  };
  Enter(ServiceType::Sfu, "sfu-1_v0", services::kStatusPassing);
  ASSERT_TRUE(callVersion(0).ok());
  // Measured after the first call, so the client's connection and one connection to the media
  // server are already included. Later versions should replace that one, not add to it.
  const size_t before = openDescriptors();
  for (int version = 1; version <= 30; ++version) {
    // The old version leaves before the new one enters, so the fleet holds a single SFU at a time.
    Remove(ServiceType::Sfu, "sfu-1_v" + std::to_string(version - 1));
    Enter(ServiceType::Sfu, "sfu-1_v" + std::to_string(version), services::kStatusPassing);
    ASSERT_TRUE(callVersion(version).ok()) << version;
  }
  // Versions 0 to 30 make 31 identifiers with one dial each.
  EXPECT_EQ(Dials(), 31);
  // gRPC closes a released connection on its own threads.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (openDescriptors() > before + 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The margin of 2 allows for one connection counted at both ends in this process. Thirty
  // connections left open would add about 60 descriptors, far beyond it.
  EXPECT_LE(openDescriptors(), before + 2) << "before: " << before;
}

// A caller's identifier of 3 MiB reaches the log lines cut to 1 KiB, its length noted.
TEST_F(OuterServicesTest, AnIdentifierOfMegabytesGivesShortLogLines) {
  // 3 << 20 is 3145728 bytes, which stays below gRPC's default receive limit of 4 MiB, so the size
  // alone does not get the request refused under that default.
  const std::string id(3 << 20, 'i');
  const std::string cut = std::string(1024, 'i') + "... (3145728 bytes)";
  const auto* startEvent = google::protobuf::DescriptorPool::generated_pool()
                               ->FindServiceByName("sfu.Sfu")
                               ->FindMethodByName("StartEvent");
  Answer routed = Call("/sfu.Sfu/StartEvent", RequestFor(startEvent->input_type(), id.c_str()));
  EXPECT_EQ(routed.Status.error_code(), grpc::StatusCode::UNAVAILABLE);
  dmz_proxy::HealthCheckRequest health;
  // The service type is left unset and so reads as 0, the SFU kind. The request therefore passes
  // the range check and fails in the fleet lookup.
  health.set_serviceid(id);
  Answer checked = Call("/dmz_proxy.DmzProxyOuter/HealthCheck", health.SerializeAsString());
  EXPECT_EQ(checked.Status.error_message(), "bad end");

  const std::vector<std::string> lines = log.Lines();
  // Two lines come from StartEvent, the call line and the warning, and one from HealthCheck.
  ASSERT_EQ(lines.size(), 3u) << lines.size();
  for (const std::string& line : lines) {
    EXPECT_LT(line.size(), 2048u) << line.substr(0, 200);
  }
  EXPECT_EQ(log.Matching({"\"msg\":\"call StartEvent at " + cut + "\""}).size(), 1u);
  EXPECT_EQ(log.Matching({"\"msg\":\"sfu StartEvent sfu not found: " + cut + "\""}).size(), 1u);
  // Here the cut applies to the request's text form, which is slightly longer than the identifier
  // because of the field name and quotes. Only the leading digits of the length are matched, so
  // those few extra bytes do not matter.
  EXPECT_EQ(log.Matching({"\"method\":\"HealthCheck\"", "... (31457"}).size(), 1u);
}

}  // namespace
}  // namespace dmzproxy::outer
