#pragma once

// The Protocol Buffers runtime's own log output as lines of the process logger, so that none of
// it reaches standard error: a caller can make the runtime complain on every request (a text
// field holding invalid UTF-8, say). Warnings become Warn lines, errors Error lines and
// informational ones Info, with the runtime's source position as the caller and the text cut
// like caller text.

#include "tools/pkg/logger/logger.h"

namespace dmzproxy::logger {

// From now on every Protocol Buffers log entry of the process goes to `logger`. Call once, at
// start-up, before the runtime is used from several threads. Requires: logger != nullptr.
void RouteProtobufLogs(LoggerPtr logger);

}  // namespace dmzproxy::logger
