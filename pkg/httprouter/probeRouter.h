#pragma once

// The proxy's probe routers, one per HTTP listener: GET /ping (the identity probe), GET
// /healthCheck and GET /metrics, behind request metrics, panic recovery and CORS, in that order.

#include <memory>
#include <string>
#include <string_view>

#include <unistd.h>

#include "pkg/httprouter/router.h"

namespace dmzproxy::httprouter {

// Exact texts: the metrics families are named after them.
inline constexpr std::string_view kInnerSubsystem = "echo_inner";
inline constexpr std::string_view kOuterSubsystem = "echo_outer";

// Builds a probe router whose request metrics are named after `subsystem` and live in the process
// registry, which /metrics serves whole. /ping answers 204 when its first "service_node_id" value
// is exactly `serviceNodeID`, otherwise 400 with a JSON string. `debug` turns on the router's
// debug mode. Panic lines go to `panicLineFd`. Never fails.
std::unique_ptr<Router> NewProbeRouter(std::string_view subsystem, std::string serviceNodeID,
                                       bool debug, int panicLineFd = STDOUT_FILENO);

}  // namespace dmzproxy::httprouter
