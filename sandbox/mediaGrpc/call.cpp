// dmz-sandbox-call: a cloud-side client for run-local. It makes one unary call, with the request
// given in the JSON form of the method's request type, and prints the answer:
//   status: OK
//   header hybridremoterequestprocessingtimens: 1830211
//   header ishybridmetricsenabled: true
//   response: {"Status":"started"}
// or, for an error, "status: Unavailable (14): sfu service not found".
//
// Usage: dmz-sandbox-call --target HOST:PORT --path /sfu.Sfu/StartEvent [--request JSON]
//                         [--timeout-ms N] [--ca FILE --cert FILE --key FILE]
//   --request     the request's JSON form (default {})
//   --timeout-ms  the call's deadline (default 5000)
//   --ca, --cert, --key  mutual TLS: the server's CA, the client's certificate and key
// Exit status 0 for OK, 1 for any other status, 2 for a bad command line.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>

#include "pkg/metrics/grpcServerMetrics.h"
#include "sandbox/mediaGrpc/script.h"

namespace {

constexpr char kUsage[] =
    "usage: dmz-sandbox-call --target HOST:PORT --path /pkg.Service/Method [--request JSON] "
    "[--timeout-ms N] [--ca FILE --cert FILE --key FILE]\n";

bool readFile(const std::string& path, std::string* out) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  *out = text.str();
  return static_cast<bool>(in);
}

std::string bytesOf(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (buffer.Valid() && buffer.Dump(&slices).ok()) {
    for (const auto& s : slices) {
      out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string target;
  std::string path;
  std::string request = "{}";
  long timeoutMs = 5000;
  std::string ca;
  std::string cert;
  std::string key;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    std::string value = argv[++i];
    if (arg == "--target") {
      target = value;
    } else if (arg == "--path") {
      path = value;
    } else if (arg == "--request") {
      request = value;
    } else if (arg == "--timeout-ms") {
      timeoutMs = std::strtol(value.c_str(), nullptr, 10);
    } else if (arg == "--ca") {
      ca = value;
    } else if (arg == "--cert") {
      cert = value;
    } else if (arg == "--key") {
      key = value;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (target.empty() || path.empty() || timeoutMs <= 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto bytes = dmzproxy::sandbox::MessageFromJSON(path, true, request);
  if (!bytes.ok()) {
    std::fprintf(stderr, "request: %s\n", bytes.status().message().c_str());
    return 2;
  }

  std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
  if (!ca.empty()) {
    grpc::SslCredentialsOptions tls;
    if (!readFile(ca, &tls.pem_root_certs) || !readFile(cert, &tls.pem_cert_chain) ||
        !readFile(key, &tls.pem_private_key)) {
      std::fputs("cannot read the TLS files\n", stderr);
      return 2;
    }
    credentials = grpc::SslCredentials(tls);
  }
  grpc::GenericStub stub(grpc::CreateChannel(target, credentials));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(timeoutMs));
  grpc::CompletionQueue cq;
  grpc::Slice slice(*bytes);
  grpc::ByteBuffer sent(&slice, 1);
  auto call = stub.PrepareUnaryCall(&context, path, sent, &cq);
  call->StartCall();
  grpc::ByteBuffer received;
  grpc::Status status;
  call->Finish(&received, &status, reinterpret_cast<void*>(1));
  void* tag;
  bool ok;
  cq.Next(&tag, &ok);

  if (status.ok()) {
    std::printf("status: OK\n");
  } else {
    std::printf("status: %s (%d): %s\n", dmzproxy::metrics::CodeName(status.error_code()).c_str(),
                static_cast<int>(status.error_code()), status.error_message().c_str());
  }
  for (const auto& [k, v] : context.GetServerInitialMetadata()) {
    std::printf("header %.*s: %.*s\n", static_cast<int>(k.size()), k.data(),
                static_cast<int>(v.size()), v.data());
  }
  if (status.ok()) {
    auto json = dmzproxy::sandbox::MessageToJSON(path, false, bytesOf(received));
    std::printf("response: %s\n", json.ok() ? json->c_str() : json.status().message().c_str());
  }
  return status.ok() ? 0 : 1;
}
