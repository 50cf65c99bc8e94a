/*
 * Waits out an interval, sweeps the budget and repeats until destruction, which cuts a wait short
 * but lets a sweep under way finish.
 */
#include "pkg/gateway/replySweeper.h"

#include <algorithm>

namespace dmzproxy::gateway {

ReplySweeper::ReplySweeper(std::shared_ptr<ReplyBudget> budget, std::chrono::milliseconds interval,
                           TrafficOf traffic)
    : budget(std::move(budget)),
      interval(interval),
      traffic(traffic ? std::move(traffic) : TrafficOf(PeerTrafficOf)),
      thread([this] { loop(); }) {}

ReplySweeper::~ReplySweeper() {
  {
    // Without the lock, the flag could change between the loop's test and its sleep, and the
    // wake-up would be missed.
    std::lock_guard<std::mutex> hold(lock);
    stopping = true;
  }
  wake.notify_all();
  thread.join();
}

std::chrono::milliseconds ReplySweeper::IntervalFor(const ReplyBounds& bounds) {
  // Limits of 300 and 5000 ms give 30 ms; one under 10 ms divides to 0, which the floor raises so
  // that the loop does not spin.
  return std::clamp<std::chrono::milliseconds>(std::min(bounds.SendLimit, bounds.PayLimit) / 10,
                                               std::chrono::milliseconds(1),
                                               std::chrono::milliseconds(100));
}

void ReplySweeper::loop() {
  std::unique_lock<std::mutex> hold(lock);
  while (!wake.wait_for(hold, interval, [this] { return stopping; })) {
    // A stop during the sweep is still seen: the next wait tests the flag before sleeping.
    hold.unlock();
    try {
      budget->Sweep(traffic);
    } catch (...) {
      // Out of memory for a message or a failing clock: the next round tries again.
    }
    hold.lock();
  }
}

}  // namespace dmzproxy::gateway
