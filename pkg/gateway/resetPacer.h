#pragma once

// ResetPacer: when the stream resets sent to one upstream connection may go, so that a burst of
// them stays within what an upstream that limits resets takes (kUpstreamResetBurst at once, then
// kUpstreamResetsPerSecond). Each reset asked for gets a time of its own, in the order asked: at
// once while the burst lasts, then one per interval. Thread-safe and lock-free.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "pkg/gateway/limits.h"

namespace dmzproxy::gateway {

class ResetPacer final {
 public:
  explicit ResetPacer(size_t burst = kUpstreamResetBurst,
                      size_t perSecond = kUpstreamResetsPerSecond);
  ResetPacer(const ResetPacer&) = delete;
  ResetPacer& operator=(const ResetPacer&) = delete;

  // Takes a turn for one reset asked for at `nowNs` (a monotonic clock): how many nanoseconds
  // after it the reset may go, 0 for at once.
  int64_t DelayNs(int64_t nowNs);
  // Gives back a turn taken at or before `nowNs` whose reset was not sent (its stream ended
  // first), so that later resets may go sooner; turns already handed out keep their times.
  void Unused(int64_t nowNs);

 private:
  const int64_t intervalNs;
  const int64_t burstNs;  // what the burst allows ahead of now
  // The time at which the pacer is as if no reset had been asked for.
  std::atomic<int64_t> clearNs{INT64_MIN};
};

}  // namespace dmzproxy::gateway
