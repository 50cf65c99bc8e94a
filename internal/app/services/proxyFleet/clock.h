#pragma once

// Clock: the fleet's source of wall-clock time and its pause between check passes. An interface
// so that tests drive time themselves. Implementations are thread-safe.

#include <chrono>
#include <memory>

namespace dmzproxy::services {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // Returns after `duration` has passed.
  virtual void SleepFor(std::chrono::milliseconds duration) = 0;
};

// The system's clock.
std::shared_ptr<Clock> NewSystemClock();

}  // namespace dmzproxy::services
