#include "internal/app/memoryRelease.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dmzproxy::app {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// A history of held figures, one a tick, built from runs of equal ones.
struct History {
  std::deque<size_t> samples;
  History& Hold(size_t ticks, double mib) {
    samples.insert(samples.end(), ticks, static_cast<size_t>(mib * kMiB));
    return *this;
  }
};

TEST(BytesToReleaseTest, WaitsForTheHeapToStopGrowingAndKeepsTheRecentPeak) {
  constexpr size_t q = kQuietSamples;
  constexpr size_t w = kWindowSamples;
  std::deque<size_t> falling;
  for (size_t i = 0; i < w; ++i) {
    falling.push_back((100 - 90 * i / (w - 1)) * kMiB);
  }
  struct Case {
    std::string name;
    std::deque<size_t> held;
    double freeMiB;
    double want;  // MiB
  } cases[] = {
      {"no history older than the quiet time", History().Hold(q, 10).samples, 50, 0},
      {"idle for the whole window", History().Hold(w, 16).samples, 50, 50},
      {"idle, nothing free", History().Hold(w, 10).samples, 0, 0},
      {"a new high within the quiet time", History().Hold(w - 5, 16).Hold(5, 24).samples, 50, 0},
      {"a high just past the quiet time, then flat",
       History().Hold(w - q - 1, 16).Hold(1, 24).Hold(q, 24).samples, 50, 50},
      {"a burst's pages kept for its peak",
       History().Hold(100, 10).Hold(4, 100).Hold(q + 10, 10).samples, 101.25, 0},
      {"free beyond the burst's peak",
       History().Hold(100, 10).Hold(4, 100).Hold(q + 10, 10).samples, 130, 28.75},
      {"less than the least release beyond it",
       History().Hold(100, 10).Hold(4, 100).Hold(q + 10, 10).samples, 102, 0},
      {"a peak older than the window counts for nothing",
       History().Hold(1, 100).Hold(w, 16).samples, 90, 90},
      {"rising again below the peak: the next burst's start",
       History().Hold(100, 10).Hold(4, 100).Hold(q + 10, 10).Hold(1, 40).samples, 130, 0},
      {"back within the least release of the recent low",
       History().Hold(100, 10).Hold(4, 100).Hold(q + 10, 10).Hold(1, 10.5).samples, 130, 29.3125},
      {"a falling heap keeps what takes it back to its peak", falling, 101.25, 0},
      {"a falling heap gives back the rest", falling, 111.25, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BytesToRelease(c.held, static_cast<size_t>(c.freeMiB * kMiB)),
              static_cast<size_t>(c.want * kMiB));
  }
}

// An allocator whose heap the test moves: growth takes free pages first and faults in the rest;
// a release drops free pages.
class FakeHeap {
 public:
  struct Released {
    size_t Tick;
    size_t Bytes;
  };
  Allocator Hooks{
      .Sample = [this] { return HeapSample{.Held = held, .Free = free}; },
      .Release =
          [this](size_t bytes) {
            released.push_back({tick, std::min(bytes, free)});
            free -= std::min(bytes, free);
          },
  };

  void SetHeld(size_t bytes) {
    if (bytes > held) {
      const size_t grow = bytes - held;
      faulted += grow > free ? grow - free : 0;
      free -= std::min(grow, free);
    } else {
      free += held - bytes;
    }
    held = bytes;
  }

  size_t tick = 0;
  size_t held = 10 * kMiB;
  size_t free = 0;
  size_t faulted = 0;  // bytes that came from the system rather than the allocator's free pages
  std::vector<Released> released;
};

TEST(MemoryReleaserTest, KeepsABurstsPagesForTheNextAndHandsThemBackAtOnce) {
  FakeHeap heap;
  MemoryReleaser releaser(heap.Hooks);
  constexpr size_t perSecond = std::chrono::seconds(1) / kReleaseTick;
  // Two bursts of 2 s to 400 MiB, 20 s apart; then idle for two minutes.
  auto burstAt = [&](size_t second) {
    return heap.tick >= second * perSecond && heap.tick < (second + 2) * perSecond;
  };
  size_t faultedBeforeSecond = 0;
  for (; heap.tick < 140 * perSecond; ++heap.tick) {
    if (heap.tick == 30 * perSecond) {
      faultedBeforeSecond = heap.faulted;
    }
    heap.SetHeld(burstAt(10) || burstAt(30) ? 400 * kMiB : 10 * kMiB);
    releaser.Tick();
  }
  EXPECT_EQ(faultedBeforeSecond, 390 * kMiB);
  EXPECT_EQ(heap.faulted, faultedBeforeSecond) << "the second burst found the first one's pages";
  // The second burst's last sample at 400 MiB leaves the window a minute later; then all goes.
  ASSERT_EQ(heap.released.size(), 1u);
  EXPECT_EQ(heap.released[0].Tick, (32 * perSecond - 1) + kWindowSamples);
  EXPECT_EQ(heap.released[0].Bytes, 390 * kMiB);
  EXPECT_EQ(heap.free, 0u);
}

TEST(MemoryReleaserTest, ReleasesNothingWhileTheHeapKeepsGrowing) {
  FakeHeap heap;
  heap.free = 200 * kMiB;
  MemoryReleaser releaser(heap.Hooks);
  for (; heap.tick < 3 * kWindowSamples; ++heap.tick) {
    // A new high every 4 s: each comes within the quiet time of the one before.
    heap.SetHeld(heap.held + (heap.tick % (kQuietSamples * 4 / 5) == 0 ? kMiB : 0));
    releaser.Tick();
  }
  EXPECT_TRUE(heap.released.empty());
}

}  // namespace
}  // namespace dmzproxy::app
