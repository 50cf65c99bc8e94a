#pragma once

// App: the application object. It owns every component for the life of the process: the entry
// sets Config, Bootstrap builds the rest in a fixed order, StartTasks starts the long-lived
// listeners and loops. Nothing is ever released and there is no shutdown: a Fatal log line or a
// kill ends the process. After Bootstrap the tasks share App read-only, so App needs no lock.
// Requires: App outlives every task it starts (the entry never returns).

#include <chrono>
#include <memory>

#include "configs/config.h"
#include "internal/app/services/receiverClient.h"
#include "pkg/utils/status.h"
#include "tools/pkg/logger/logger.h"

namespace dmzproxy::gateway {
class Server;
}
namespace dmzproxy::httprouter {
class Router;
}
namespace dmzproxy::services {
class Clock;
class ProxyFleet;
}  // namespace dmzproxy::services

namespace dmzproxy::app {

// The deadline of the proxy's own registration at the receiver.
inline constexpr int kSelfRegisterTimeoutSeconds = 5;
// The re-registration period used when reRegister.frequency is not positive: registering back to
// back would flood the receiver and, while it is down, spin on failed calls.
inline constexpr std::chrono::milliseconds kFallbackReRegisterPeriod{1000};

struct App {
  logger::LoggerPtr Logger;
  configs::Config Config;
  std::unique_ptr<httprouter::Router> HttpOuterRouter;  // null when httpOuter is disabled
  std::unique_ptr<httprouter::Router> HttpInnerRouter;  // null when httpInner is disabled
  std::unique_ptr<gateway::Server> GRPCOuterServer;
  std::unique_ptr<gateway::Server> GRPCInnerServer;
  std::shared_ptr<services::ProxyReceiverClient> ServiceDiscoveryClient;
  std::shared_ptr<services::ProxyFleet> ProxyFleet;

  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Builds every component, in order: ServiceNodeID, InitLogger, InitServiceDiscoveryClient, the
  // fleet, InitInnerGRPCServer, the outer gRPC server, InitInnerHttpRouter and
  // InitOuterHttpRouter (each when enabled), SelfRegisterAtServiceDiscovery. The first failing
  // step ends it with "<step name> <cause>", the cause kept as the wrapped status.
  // A gRPC server whose TLS credentials do not load ends the process with a Fatal line.
  Status Bootstrap();

  // The logger from "logging": stdout, plus the file when writeToFile; gRPC's own log entries go
  // to its child "grpc" from then on. Errors of NewLogger unchanged ("empty logs file path", the
  // file's opening error).
  Status InitLogger();
  // The receiver client over one channel to cloudGateway host:port, plaintext or client TLS,
  // created without waiting for a connection. Errors: the TLS helper's, unchanged. gRPC accepts
  // any target here; one it cannot use fails the first call instead.
  Status InitServiceDiscoveryClient();
  // NewGRPCInnerServer's server, or its error unchanged.
  Status InitInnerGRPCServer();
  // The probe routers ("echo_inner" / "echo_outer" metrics). Never fail.
  Status InitInnerHttpRouter();
  Status InitOuterHttpRouter();
  // Registers the proxy at the receiver once (5 s deadline); the call's error as
  // "rpc error: code = <Code> desc = <message>".
  Status SelfRegisterAtServiceDiscovery();

  // Starts, each on a thread of its own and in this order: ServeInnerHTTP and ServeOuterHTTP
  // (when enabled), ServeInnerGRPC, ServeOuterGRPC, the fleet's check loop, ServePprof (when
  // enabled), ReRegisterLoop (when enabled, after a Debug line), and the loop that returns freed
  // memory (when the allocator can). Returns at once.
  void StartTasks();

  // Each serves one listener for as long as it serves. An HTTP listener that fails logs a Warn
  // and returns; a gRPC listener that cannot open its address ends the process (Fatal); the
  // profiling listener logs "error start pprof" and returns.
  void ServeInnerHTTP();
  void ServeOuterHTTP();
  void ServeInnerGRPC();
  void ServeOuterGRPC();
  void ServePprof();
  // Forever: sleep reRegister.frequency ms on `clock`, SelfRegisterAtServiceDiscovery, log the
  // outcome at Debug. A frequency that is not positive sleeps kFallbackReRegisterPeriod instead,
  // with one Warn at the start. A round that throws is logged at Error and the next goes on.
  // Requires: `clock` outlives the loop.
  [[noreturn]] void ReRegisterLoop(services::Clock& clock);
};

}  // namespace dmzproxy::app
