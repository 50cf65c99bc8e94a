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
  std::string host = "127.0.0.1";
  long port = 0;
  long threads = 0;
  std::string scriptPath;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--host" && hasValue) {
      host = argv[++i];
    } else if (arg == "--port" && hasValue && ParseNumber(argv[i + 1], 65535, &port)) {
      ++i;
    } else if (arg == "--threads" && hasValue && ParseNumber(argv[i + 1], 1024, &threads)) {
      ++i;
    } else if (arg == "--script" && hasValue) {
      scriptPath = argv[++i];
    } else if (arg == "--quiet") {
      quiet = true;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }

  MediaGrpc server({.Threads = static_cast<size_t>(threads), .Record = false});
  if (!scriptPath.empty()) {
    if (dmzproxy::Status s = LoadScript(scriptPath, server); !s.ok()) {
      std::fprintf(stderr, "%s\n", s.message().c_str());
      return 2;
    }
  }
  if (!quiet) {
    server.OnCall([](const ReceivedCall& call) { PrintLine("call " + CallJSON(call)); });
  }
  auto started = server.Start(ListenAddress(host, port));
  if (!started.ok()) {
    std::fprintf(stderr, "%s\n", started.message().c_str());
    return 1;
  }
  PrintLine("listening on " + ListenAddress(host, server.Port()));
  for (;;) {
    std::this_thread::sleep_for(std::chrono::hours(24));
  }
}
