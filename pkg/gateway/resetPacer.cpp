#include "pkg/gateway/resetPacer.h"

#include <algorithm>

namespace dmzproxy::gateway {

ResetPacer::ResetPacer(size_t burst, size_t perSecond)
    : intervalNs(1000000000 / static_cast<int64_t>(std::max<size_t>(1, perSecond))),
      burstNs(intervalNs * static_cast<int64_t>(std::max<size_t>(1, burst))) {}

// Each reset moves the clear time one interval on from itself, or from now when it has passed;
// a reset goes once its clear time is within the burst of now.
int64_t ResetPacer::DelayNs(int64_t nowNs) {
  int64_t clear = clearNs.load(std::memory_order_relaxed);
  int64_t next;
  do {
    next = std::max(clear, nowNs) + intervalNs;
  } while (!clearNs.compare_exchange_weak(clear, next, std::memory_order_relaxed));
  return std::max<int64_t>(0, next - nowNs - burstNs);
}

void ResetPacer::Unused(int64_t nowNs) {
  int64_t clear = clearNs.load(std::memory_order_relaxed);
  while (clear - intervalNs >= nowNs &&
         !clearNs.compare_exchange_weak(clear, clear - intervalNs, std::memory_order_relaxed)) {
  }
}

}  // namespace dmzproxy::gateway
