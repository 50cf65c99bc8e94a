#include "tools/pkg/logger/grpcLog.h"

#include <atomic>
#include <memory>

#include <grpc/support/log.h>

#include "tools/pkg/logger/cut.h"

namespace dmzproxy::logger {
namespace {

// Set before gRPC runs and replaced only by later calls; read by every gRPC thread that logs.
std::atomic<std::shared_ptr<const Logger>>& routed() {
  static auto* const logger = new std::atomic<std::shared_ptr<const Logger>>();
  return *logger;
}

Level levelOf(gpr_log_severity severity) {
  switch (severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      return Level::Debug;
    case GPR_LOG_SEVERITY_INFO:
      return Level::Info;
    default:
      return Level::Error;
  }
}

void write(gpr_log_func_args* args) {
  std::shared_ptr<const Logger> logger = routed().load();
  if (logger == nullptr) {
    return;
  }
  const Level level = levelOf(args->severity);
  if (!logger->Enabled(level)) {
    return;
  }
  // gRPC's threads must not see an exception of ours.
  try {
    logger->WriteAt(level, args->file != nullptr ? args->file : "",
                    static_cast<uint32_t>(args->line),
                    Cut(args->message != nullptr ? args->message : ""), {});
  } catch (...) {
  }
}

}  // namespace

void RouteGRPCLogs(LoggerPtr logger) {
  routed().store(std::move(logger));
  gpr_set_log_function(write);
}

}  // namespace dmzproxy::logger
