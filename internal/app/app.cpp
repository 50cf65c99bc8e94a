/*
 * Brings the process up in two phases: Bootstrap builds the components into App's fields, then
 * StartTasks runs them on detached threads. The build steps depend on each other: the logger is
 * handed to the fleet and both gRPC servers, the receiver client to the fleet, and the fleet to
 * the outer gRPC server, so they cannot be reordered freely. A failing step returns its status
 * wrapped with the step's name, and the later steps do not run. StartTasks must follow a
 * successful Bootstrap, since its tasks use those fields, and it returns no result: a task that
 * throws shows only in the log.
 */
#include "internal/app/app.h"

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "dmz_receiver/dmz_receiver.grpc.pb.h"
#include "internal/app/memoryRelease.h"
#include "internal/app/proto/inner/server.h"
#include "internal/app/proto/outer/server.h"
#include "internal/app/services/proxyFleet/clock.h"
#include "internal/app/services/proxyFleet/proxyFleet.h"
#include "pkg/gateway/server.h"
#include "pkg/httprouter/probeRouter.h"
#include "tools/pkg/logger/grpcLog.h"
#include "tools/pkg/logger/protobufLog.h"

// Exact texts: operators and tests match on them.

namespace dmzproxy::app {

// Defined here, where Server and Router are complete types: the header only declares them, and
// destroying the unique_ptr members needs the full type.
App::App() = default;
App::~App() = default;

Status App::Bootstrap() {
  // Set first, because the fleet and the gRPC servers receive Config and the probe routers take
  // this value. Host "proxy", port 50051 and datacenter "dc1" give "proxy:50051_dc1".
  Config.ServiceNodeID = fmt::format("{}:{}", Config.GRPCOuter.Host, Config.GRPCOuter.Port) + "_" +
                         Config.LogicalDatacenter;
  if (Status s = InitLogger(); !s.ok()) {
    return s.Wrap("InitLogger");
  }
  if (Status s = InitServiceDiscoveryClient(); !s.ok()) {
    return s.Wrap("InitServiceDiscoveryClient");
  }
  ProxyFleet = services::NewProxyFleet(Config, ServiceDiscoveryClient, Logger);
  if (Status s = InitInnerGRPCServer(); !s.ok()) {
    return s.Wrap("InitInnerGRPCServer");
  }
  GRPCOuterServer = outer::NewGRPCOuterServer(Logger, Config, ProxyFleet);
  if (Config.HTTPInner.IsEnabled) {
    if (Status s = InitInnerHttpRouter(); !s.ok()) {
      return s.Wrap("InitInnerHttpRouter");
    }
  }
  if (Config.HTTPOuter.IsEnabled) {
    if (Status s = InitOuterHttpRouter(); !s.ok()) {
      return s.Wrap("InitOuterHttpRouter");
    }
  }
  // Comes last, so that a proxy with a part that failed to build is not announced to the receiver.
  if (Status s = SelfRegisterAtServiceDiscovery(); !s.ok()) {
    return s.Wrap("SelfRegisterAtServiceDiscovery");
  }
  return OkStatus();
}

Status App::InitLogger() {
  logger::LoggerSettings settings;
  settings.Level = Config.Logging.Level;
  settings.WriteToFile = Config.Logging.WriteToFile;
  if (settings.WriteToFile) {
    settings.FilePath = Config.Logging.LogsFilePath;
  }
  Result<logger::LoggerPtr> built = logger::NewLogger(settings);
  if (!built.ok()) {
    return built.status();
  }
  Logger = std::move(*built);
  (void)Logger->Sync();
  // gRPC and the Protocol Buffers runtime are first used after this; none of their lines reach
  // standard error.
  logger::RouteGRPCLogs(Logger->Named("grpc"));
  logger::RouteProtobufLogs(Logger->Named("protobuf"));
  return OkStatus();
}

Status App::InitInnerGRPCServer() {
  auto server = inner::NewGRPCInnerServer(Logger, Config.GRPCInner.Port, Config);
  if (!server.ok()) {
    return server.status();
  }
  GRPCInnerServer = std::move(*server);
  return OkStatus();
}

Status App::InitInnerHttpRouter() {
  HttpInnerRouter = httprouter::NewProbeRouter(httprouter::kInnerSubsystem, Config.ServiceNodeID,
                                               Config.IsDevEnv());
  return OkStatus();
}

Status App::InitOuterHttpRouter() {
  HttpOuterRouter = httprouter::NewProbeRouter(httprouter::kOuterSubsystem, Config.ServiceNodeID,
                                               Config.IsDevEnv());
  return OkStatus();
}

namespace {

// Runs `task` on a detached thread. An exception that escapes a task is logged and ends only
// that task; a thread that cannot be started ends the process, as a listener that cannot open.
void startTask(const logger::LoggerPtr& log, const char* name, std::function<void()> task) {
  // The inner handlers are needed because an exception that leaves a thread's function calls
  // std::terminate; the outer one covers only the creation of the thread. `name` is captured as a
  // pointer and read when the task fails, so it must be a string literal or live as long as the
  // task.
  try {
    std::thread([log, name, task = std::move(task)] {
      try {
        task();
      } catch (const std::exception& e) {
        log->Error("task {} ended: {}", name, e.what());
      } catch (...) {
        log->Error("task {} ended: unknown exception", name);
      }
    }).detach();
  } catch (const std::system_error& e) {
    log->Fatal("cannot start task {}: {}", name, e.what());
  }
}

}  // namespace

void App::StartTasks() {
  if (Config.HTTPInner.IsEnabled) {
    startTask(Logger, "ServeInnerHTTP", [this] { ServeInnerHTTP(); });
  }
  if (Config.HTTPOuter.IsEnabled) {
    startTask(Logger, "ServeOuterHTTP", [this] { ServeOuterHTTP(); });
  }
  startTask(Logger, "ServeInnerGRPC", [this] { ServeInnerGRPC(); });
  startTask(Logger, "ServeOuterGRPC", [this] { ServeOuterGRPC(); });
  // This task holds its own reference to the fleet, while those that capture `this` rely on App
  // staying alive.
  startTask(Logger, "ProxyFleet.Run", [fleet = ProxyFleet] { fleet->Run(); });
  if (Config.Pprof.IsEnabled) {
    startTask(Logger, "pprof", [this] { ServePprof(); });
  }
  if (Config.InnerHealthChecker.ReRegister.IsEnabled) {
    Logger->Debug("reRegister is enabled, sleep before retry");
    // The task owns the clock, which keeps it alive while the loop uses it by reference.
    startTask(Logger, "reRegister",
              [this, clock = services::NewSystemClock()] { ReRegisterLoop(*clock); });
  }
  if (std::optional<Allocator> allocator = ProcessAllocator()) {
    // The allocator and the logger pointer are copied into the task, because the local optional
    // ends with this block while the loop goes on.
    startTask(Logger, "memory release", [allocator = *allocator, log = Logger] {
      ReleaseFreedMemoryLoop(
          allocator, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }, *log);
    });
  }
}

}  // namespace dmzproxy::app
