#include "pkg/gateway/resetPacer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace dmzproxy::gateway {
namespace {

constexpr int64_t kMs = 1000000;

// A burst of three goes at once; past it, one reset every 100 ms, in the order asked; time that
// passes without resets gives the burst back, never more of it.
TEST(ResetPacerTest, ABurstGoesAtOnceAndTheRestOnePerInterval) {
  ResetPacer pacer(3, 10);
  const int64_t t0 = 3600 * 1000 * kMs;  // far from zero, so that an absolute time shows
  struct Ask {
    int64_t atMs;
    int64_t delayMs;
  };
  const std::vector<Ask> asks = {
      {0, 0},     {0, 0},       {0, 0},  // the burst
      {0, 100},   {0, 200},              // then one per interval
      {50, 250},                         // the next free interval: 300 ms
      {400, 0},                          // 400 ms on, one interval of the burst is back
      {400, 100}, {10000, 0},   {10000, 0},
      {10000, 0}, {10000, 100},  // long idle: the whole burst, no more
  };
  for (const Ask& a : asks) {
    SCOPED_TRACE(a.atMs);
    EXPECT_EQ(pacer.DelayNs(t0 + a.atMs * kMs), a.delayMs * kMs);
  }
}

// A turn whose reset was not sent (its stream ended first) goes to the next reset asked for; one
// given back once the pace has caught up changes nothing.
TEST(ResetPacerTest, ATurnGivenBackGoesToTheNext) {
  ResetPacer pacer(1, 10);
  const int64_t t0 = 3600 * 1000 * kMs;
  EXPECT_EQ(pacer.DelayNs(t0), 0);
  EXPECT_EQ(pacer.DelayNs(t0), 100 * kMs);
  EXPECT_EQ(pacer.DelayNs(t0), 200 * kMs);
  pacer.Unused(t0);
  EXPECT_EQ(pacer.DelayNs(t0), 200 * kMs);
  pacer.Unused(t0 + 10000 * kMs);
  EXPECT_EQ(pacer.DelayNs(t0 + 10000 * kMs), 0);
  EXPECT_EQ(pacer.DelayNs(t0 + 10000 * kMs), 100 * kMs);
}

TEST(ResetPacerTest, TheDefaultsTakeAGoneCallersHundredsOfCallsAtOnce) {
  ResetPacer pacer;
  for (size_t i = 0; i < kUpstreamResetBurst; ++i) {
    ASSERT_EQ(pacer.DelayNs(0), 0) << i;
  }
  EXPECT_EQ(pacer.DelayNs(0), 1000 * kMs / static_cast<int64_t>(kUpstreamResetsPerSecond));
}

}  // namespace
}  // namespace dmzproxy::gateway
