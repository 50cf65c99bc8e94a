#pragma once

// ReplySweeper: a thread that applies a ReplyBudget's time limits, reading what the callers of its
// connections have taken from the system's counts (PeerTrafficOf) as it does. It sweeps a tenth
// of the budget's shortest limit apart, at most 100 ms. Owns its thread; stops and joins it on
// destruction. The budget outlives it.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "pkg/gateway/replyBudget.h"

namespace dmzproxy::gateway {

class ReplySweeper final {
 public:
  // Sweeps `budget` every `interval`, with `traffic` (empty: PeerTrafficOf).
  ReplySweeper(std::shared_ptr<ReplyBudget> budget, std::chrono::milliseconds interval,
               TrafficOf traffic = {});
  ~ReplySweeper();
  ReplySweeper(const ReplySweeper&) = delete;
  ReplySweeper& operator=(const ReplySweeper&) = delete;

  // The interval for a budget with `bounds`: a tenth of its shortest limit, between 1 and 100 ms.
  static std::chrono::milliseconds IntervalFor(const ReplyBounds& bounds);

 private:
  void loop();

  // Set at construction, then read-only.
  const std::shared_ptr<ReplyBudget> budget;
  const std::chrono::milliseconds interval;
  const TrafficOf traffic;

  std::mutex lock;  // guards stopping, and orders the wake-ups of wake
  std::condition_variable wake;
  bool stopping = false;
  std::thread thread;  // last: it starts once everything above is in place
};

}  // namespace dmzproxy::gateway
