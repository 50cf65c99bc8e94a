/*
 * Implements the clock with the standard library: wall time from system_clock, and pauses that
 * block the calling thread. It holds no state, so threads can share one instance.
 */
#include "internal/app/services/proxyFleet/clock.h"

#include <thread>

namespace dmzproxy::services {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
  void SleepFor(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
};

}  // namespace

std::shared_ptr<Clock> NewSystemClock() { return std::make_shared<SystemClock>(); }

}  // namespace dmzproxy::services
