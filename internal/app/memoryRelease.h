#pragma once

// The allocator's free memory, returned to the system once a spike is over. tcmalloc keeps the
// pages that a spike has freed until something asks for them, so under a container's memory
// limit every past spike would count for good. Pages handed back while calls still come are
// faulted in again by the next burst, and each release flushes the other cores' TLBs; so the
// release loop waits for the heap to stop growing, keeps what the last minute's peak needs, and
// hands back the rest in one call, whose free spans tcmalloc has merged into few large ranges.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>

#include "tools/pkg/logger/logger.h"

namespace dmzproxy::app {

// The allocator's per-thread caches together hold at most this much. tcmalloc's own bound is
// 32 MiB, which the gRPC threads fill under load and never hand back; half of it serves as many
// calls per second (bench/roads/run) at 13 MiB less resident memory.
inline constexpr size_t kThreadCacheBytes = size_t{16} << 20;

// The heap is sampled once a tick. It has stopped growing when the last kQuietTime hold no new
// high and it is now within kMinReleaseBytes of their lowest; then the free memory beyond what
// the heap would need to rise to its peak of the last kPeakWindow again, and an eighth of that
// rise more, goes back, when that is at least kMinReleaseBytes. The eighth is the free pages that
// a burst's mix of sizes leaves beside its peak (measured: 20 to 30 MiB of 300). Keeping a minute's
// peak costs no memory beyond what the process has just held, and a burst that comes again within
// it finds its pages resident; after a spike the rest goes about kPeakWindow after its peak.
inline constexpr std::chrono::milliseconds kReleaseTick(250);
inline constexpr std::chrono::seconds kQuietTime(5);
inline constexpr std::chrono::seconds kPeakWindow(60);
inline constexpr size_t kMinReleaseBytes = size_t{1} << 20;
inline constexpr size_t kRiseSlackDivisor = 8;
inline constexpr size_t kQuietSamples = kQuietTime / kReleaseTick;
inline constexpr size_t kWindowSamples = kPeakWindow / kReleaseTick;

// What the allocator holds at one moment.
struct HeapSample {
  size_t Held = 0;  // bytes the process has allocated, or that wait in the allocator's caches
  size_t Free = 0;  // bytes of free pages that the allocator has not handed back
};

// The bytes to give back now, or 0. `held` holds the held bytes of the last samples, oldest
// first, one a tick, the last one now; its last kWindowSamples count. `freeBytes` is the free
// memory now. Nothing goes back while the history is no longer than kQuietSamples, while its
// last kQuietSamples hold a higher figure than any before them, or while the heap is more than
// kMinReleaseBytes above the lowest of them.
size_t BytesToRelease(const std::deque<size_t>& held, size_t freeBytes);

// The allocator's figures and its release, as the loop uses them.
struct Allocator {
  std::function<HeapSample()> Sample;
  // Returns at least `bytes` of free memory to the system, when the allocator holds that much.
  std::function<void(size_t bytes)> Release;
};

// The process's allocator, or nothing when it offers no figures and release (the sanitizer
// builds, which bring their own).
std::optional<Allocator> ProcessAllocator();

// Caps the allocator's thread caches at kThreadCacheBytes, unless the operator set
// TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES; nothing without tcmalloc. Call it before the process
// starts threads.
void CapThreadCaches();

// One tick of the release loop: keeps the window of samples and releases what BytesToRelease
// says. Not thread-safe: one loop owns it.
class MemoryReleaser final {
 public:
  // Requires: `allocator`'s members are set and outlive this.
  explicit MemoryReleaser(const Allocator& allocator) : allocator(allocator) {}
  MemoryReleaser(const MemoryReleaser&) = delete;
  MemoryReleaser& operator=(const MemoryReleaser&) = delete;

  // Samples the heap and releases what is due; returns the bytes asked back (0 for none).
  size_t Tick();

 private:
  const Allocator& allocator;
  std::deque<size_t> held;
};

// Forever: `sleep` one tick, then one MemoryReleaser tick. A round that throws is logged on `log`
// and the next goes on.
[[noreturn]] void ReleaseFreedMemoryLoop(
    const Allocator& allocator, const std::function<void(std::chrono::milliseconds)>& sleep,
    const logger::Logger& log);

}  // namespace dmzproxy::app
