#include "tools/pkg/logger/protobufLog.h"

#include <string>

#include <google/protobuf/stubs/logging.h>

#include "tools/pkg/logger/cut.h"

namespace dmzproxy::logger {
namespace {

// Set once at start-up, before any thread logs through the runtime, and never released.
const LoggerPtr* routed = nullptr;

Level levelOf(google::protobuf::LogLevel level) {
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      return Level::Info;
    case google::protobuf::LOGLEVEL_WARNING:
      return Level::Warn;
    default:
      return Level::Error;
  }
}

void write(google::protobuf::LogLevel level, const char* file, int line,
           const std::string& message) {
  if (routed == nullptr || !(*routed)->Enabled(levelOf(level))) {
    return;
  }
  // The runtime's callers must not see an exception of ours.
  try {
    (*routed)->WriteAt(levelOf(level), file != nullptr ? file : "", static_cast<uint32_t>(line),
                       Cut(message), {});
  } catch (...) {
  }
}

}  // namespace

void RouteProtobufLogs(LoggerPtr logger) {
  // Kept for the life of the process: the handler may run on any thread at any time.
  routed = new LoggerPtr(std::move(logger));
  google::protobuf::SetLogHandler(write);
}

}  // namespace dmzproxy::logger
