// dmz-sandbox-receiver: a loopback stand-in for the cloud's receiver service, for run-local and
// the end-to-end tests. It serves RegisterService and DeRegisterService in plaintext and prints
// one line per request on standard output, flushed at once:
//   listening on 127.0.0.1:40123
//   RegisterService {"OrgID":"org-1","ServiceID":"127.0.0.1:50051_dc1",...}
//   DeRegisterService {"OrgID":"org-1","ServiceID":"...","ServiceType":"Sfu"}
// The request is its JSON form with the schema's field names, zero values included, on one line.
//
// Usage: dmz-sandbox-receiver [--host HOST] [--port PORT] [--refuse]
//   --host    address to bind (default 127.0.0.1)
//   --port    port to bind; 0 (the default) picks a free one, printed on the first line
//   --refuse  answer every call with PermissionDenied "refused by the sandbox receiver"
// Runs until killed. Exit status 2 for a bad command line, 1 when the address cannot be bound.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include "dmz_receiver/dmz_receiver.grpc.pb.h"

namespace {

constexpr char kUsage[] = "usage: dmz-sandbox-receiver [--host HOST] [--port PORT] [--refuse]\n";

// Writes whole lines to standard output; the lock keeps lines of concurrent calls apart.
void printLine(const std::string& line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string jsonLine(const google::protobuf::Message& request) {
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = false;
  options.always_print_primitive_fields = true;
  options.preserve_proto_field_names = true;
  std::string json;
  if (!google::protobuf::util::MessageToJsonString(request, &json, options).ok()) {
    return "{}";
  }
  return json;
}

class Receiver final : public dmz_receiver::ProxyReceiver::Service {
 public:
  explicit Receiver(bool refuse) : refuse(refuse) {}

  grpc::Status RegisterService(grpc::ServerContext*,
                               const dmz_receiver::RegisterServiceRequest* request,
                               google::protobuf::Empty*) override {
    printLine("RegisterService " + jsonLine(*request));
    return answer();
  }

  grpc::Status DeRegisterService(grpc::ServerContext*,
                                 const dmz_receiver::DeRegisterServiceRequest* request,
                                 google::protobuf::Empty*) override {
    printLine("DeRegisterService " + jsonLine(*request));
    return answer();
  }

 private:
  grpc::Status answer() const {
    if (refuse) {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "refused by the sandbox receiver");
    }
    return grpc::Status::OK;
  }

  const bool refuse;
};

bool parsePort(const char* text, int& port) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 65535) {
    return false;
  }
  port = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0;
  bool refuse = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--refuse") {
      refuse = true;
    } else if (arg == "--host" && i + 1 < argc) {
      host = argv[++i];
    } else if (arg == "--port" && i + 1 < argc && parsePort(argv[i + 1], port)) {
      ++i;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }

  Receiver service(refuse);
  grpc::ServerBuilder builder;
  int chosenPort = 0;
  const std::string address = host + ":" + std::to_string(port);
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &chosenPort);
  // A taken port must fail here rather than be shared with another listener.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || chosenPort == 0) {
    std::fprintf(stderr, "dmz-sandbox-receiver: cannot listen on %s\n", address.c_str());
    return 1;
  }
  printLine("listening on " + host + ":" + std::to_string(chosenPort) +
            (refuse ? " (refusing every call)" : ""));
  server->Wait();
  return 0;
}
