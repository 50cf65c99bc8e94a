// dmz-sandbox-cloud: a loopback stand-in for the cloud gateway, for run-local, the end-to-end
// tests and the benchmarks. In plaintext it serves the receiver (RegisterService,
// DeRegisterService) and every path of the cloud services that the inner gateway forwards to,
// the latter answered from a script (the format of sandbox/mediaGrpc/script.h). It prints one
// line per call, flushed at once:
//   listening on 127.0.0.1:40123
//   RegisterService {"OrgID":"org-1","ServiceID":"127.0.0.1:50051_dc1",...}
//   DeRegisterService {"OrgID":"org-1","ServiceID":"...","ServiceType":"Sfu"}
//   call /proto.ApiClients/GetUserForSIP metadata=[authorization,x-trace] {"OrganizationID":...}
// A request is its JSON form with the schema's field names, zero values included, on one line;
// a call line names the caller's metadata keys, not their values. A request that does not
// decode as its path's type is shown as {"undecodable":"<base64>"}.
//
// Usage: dmz-sandbox-cloud [--host HOST] [--port PORT] [--refuse] [--script FILE] [--threads N]
//                          [--quiet]
//   --host     address to bind (default 127.0.0.1)
//   --port     port to bind; 0 (the default) picks a free one, printed on the first line
//   --refuse   answer the receiver's calls with PermissionDenied "refused by the sandbox receiver"
//   --script   the cloud services' answers; without one every call is answered OK with an
//              empty message
//   --threads  serving threads (default: one per core the process may use)
//   --quiet    print no call lines but the receiver's (for load tests)
// Runs until killed. Exit status 2 for a bad command line or script, 1 when the address cannot be
// bound.

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "sandbox/mediaGrpc/cli.h"
#include "sandbox/mediaGrpc/mediaGrpc.h"
#include "sandbox/mediaGrpc/script.h"

namespace {

using namespace dmzproxy::sandbox;

constexpr char kUsage[] =
    "usage: dmz-sandbox-cloud [--host HOST] [--port PORT] [--refuse] [--script FILE] "
    "[--threads N] [--quiet]\n";
constexpr std::string_view kReceiverPrefix = "/dmz_receiver.ProxyReceiver/";
constexpr const char* kReceiverMethods[] = {"RegisterService", "DeRegisterService"};

std::string requestJSON(const ReceivedCall& call) {
  auto json = MessageToJSON(call.Path, true, call.Request, true);
  if (!json.ok()) {
    return "{\"undecodable\":\"" + Base64(call.Request) + "\"}";
  }
  return *json;
}

void printCall(const ReceivedCall& call, bool quiet) {
  std::string_view path = call.Path;
  if (path.starts_with(kReceiverPrefix)) {
    path.remove_prefix(kReceiverPrefix.size());
    PrintLine(std::string(path) + " " + requestJSON(call));
    return;
  }
  if (quiet) {
    return;
  }
  std::string keys;
  std::string_view last;
  for (const auto& entry : call.Metadata) {  // ordered by key
    if (keys.empty() || entry.first != last) {
      keys += (keys.empty() ? "" : ",") + entry.first;
    }
    last = entry.first;
  }
  PrintLine("call " + call.Path + " metadata=[" + keys + "] " + requestJSON(call));
}

}  // namespace

int main(int argc, char** argv) {
  StandInOptions options;
  if (!ParseStandInOptions(argc, argv, /*allowRefuse=*/true, &options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  MediaGrpc server({.Threads = static_cast<size_t>(options.Threads), .Record = false});
  if (!options.ScriptPath.empty()) {
    if (dmzproxy::Status s = LoadScript(options.ScriptPath, server); !s.ok()) {
      std::fprintf(stderr, "%s\n", s.message().c_str());
      return 2;
    }
  }
  // The receiver answers OK with an empty message whatever the script says.
  for (const char* method : kReceiverMethods) {
    ScriptedAnswer answer;
    if (options.Refuse) {
      answer.Code = grpc::StatusCode::PERMISSION_DENIED;
      answer.Message = "refused by the sandbox receiver";
    }
    server.SetAnswer(std::string(kReceiverPrefix) + method, std::move(answer));
  }
  server.OnCall([quiet = options.Quiet](const ReceivedCall& call) { printCall(call, quiet); });

  auto started = server.Start(ListenAddress(options.Host, options.Port));
  if (!started.ok()) {
    std::fprintf(stderr, "dmz-sandbox-cloud: %s\n", started.message().c_str());
    return 1;
  }
  PrintLine("listening on " + ListenAddress(options.Host, server.Port()) +
            (options.Refuse ? " (refusing registrations)" : ""));
  for (;;) {
    std::this_thread::sleep_for(std::chrono::hours(24));
  }
}
