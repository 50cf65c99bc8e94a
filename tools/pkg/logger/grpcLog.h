#pragma once

// gRPC's own log output (gpr_log, which gRPC C++ 1.51 writes everything through) as lines of the
// process logger, so that none of it reaches standard error: gRPC's debug, info and error
// entries become Debug, Info and Error lines with gRPC's source position as the caller and its
// text escaped and cut like caller text (it may carry peer bytes). Which entries gRPC produces
// stays gRPC's choice (GRPC_VERBOSITY, by default errors only).

#include "tools/pkg/logger/logger.h"

namespace dmzproxy::logger {

// From now on every gRPC log entry of the process goes to `logger`. Thread-safe; a later call
// replaces the logger. Requires: logger != nullptr.
void RouteGRPCLogs(LoggerPtr logger);

}  // namespace dmzproxy::logger
