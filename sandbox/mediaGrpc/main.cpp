// dmz-sandbox-media-grpc: the gRPC side of a loopback stand-in media server, for run-local, the
// end-to-end tests and the benchmarks. It serves every path in plaintext (the SFU, audio-hub,
// recorder, SIP-server, SIP-translator and transcoder services among them), answers from its
// script (see script.h) and prints, flushed at once:
//   listening on 127.0.0.1:40123
//   call {"path":"/sfu.Sfu/StartEvent","request":"<base64>","metadata":[...],"deadlineMs":4998}
//
// Usage: dmz-sandbox-media-grpc [--host HOST] [--port PORT] [--script FILE] [--threads N]
//                               [--quiet]
//   --host     address to bind (default 127.0.0.1)
//   --port     port to bind; 0 (the default) picks a free one, printed on the first line
//   --script   the answers; without one every call is answered OK with an empty message
//   --threads  serving threads (default: one per core the process may use)
//   --quiet    print no call lines (for load tests)
// Runs until killed. Exit status 2 for a bad command line or script, 1 when the address cannot be
// bound.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "sandbox/mediaGrpc/cli.h"
#include "sandbox/mediaGrpc/mediaGrpc.h"
#include "sandbox/mediaGrpc/script.h"

namespace {

constexpr char kUsage[] =
    "usage: dmz-sandbox-media-grpc [--host HOST] [--port PORT] [--script FILE] [--threads N] "
    "[--quiet]\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace dmzproxy::sandbox;
  StandInOptions options;
  if (!ParseStandInOptions(argc, argv, /*allowRefuse=*/false, &options)) {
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
  if (!options.Quiet) {
    server.OnCall([](const ReceivedCall& call) { PrintLine("call " + CallJSON(call)); });
  }
  auto started = server.Start(ListenAddress(options.Host, options.Port));
  if (!started.ok()) {
    std::fprintf(stderr, "%s\n", started.message().c_str());
    return 1;
  }
  PrintLine("listening on " + ListenAddress(options.Host, server.Port()));
  for (;;) {
    std::this_thread::sleep_for(std::chrono::hours(24));
  }
}
