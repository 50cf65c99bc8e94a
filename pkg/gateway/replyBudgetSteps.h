#pragma once

// What the reply budget's files share: its clock, its statuses and how far one pass of its turns
// goes. Internal to the budget.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <grpcpp/support/status.h>

namespace dmzproxy::gateway::replysteps {

inline int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline int64_t nanosOf(std::chrono::milliseconds d) { return std::chrono::nanoseconds(d).count(); }

// How many connections one pass of the turns looks at, at most.
inline constexpr size_t kTurnsPerPass = 64;

inline std::shared_ptr<const grpc::Status> exhausted(std::string message) {
  return std::make_shared<const grpc::Status>(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                              std::move(message));
}

inline std::shared_ptr<const grpc::Status> stopping() {
  return std::make_shared<const grpc::Status>(grpc::StatusCode::UNAVAILABLE,
                                              "call ended: the server is stopping");
}

}  // namespace dmzproxy::gateway::replysteps
