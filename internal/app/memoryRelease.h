#pragma once

// The allocator's free memory, returned to the system at a steady rate. tcmalloc keeps the pages
// that a spike has freed until something asks for them, so under a container's memory limit
// every past spike would count for good; the release loop hands back a little every tick, so
// resident memory falls back within seconds without a stall.

#include <chrono>
#include <cstddef>
#include <functional>

#include "tools/pkg/logger/logger.h"

namespace dmzproxy::app {

// The allocator's per-thread caches together hold at most this much. tcmalloc's own bound is
// 32 MiB, which the gRPC threads fill under load and never hand back; half of it serves as many
// calls per second (bench/roads/run) at 13 MiB less resident memory.
inline constexpr size_t kThreadCacheBytes = size_t{16} << 20;

// Per tick, at most this much goes back: 80 MiB per second, a 1 GiB spike in under 15 s.
inline constexpr size_t kReleaseBytesPerTick = size_t{8} << 20;
inline constexpr std::chrono::milliseconds kReleaseTick(100);

// Returns at least `bytes` of free memory to the system, when the allocator holds that much.
using ReleaseFunc = std::function<void(size_t bytes)>;

// The allocator's release, or an empty function when the process's allocator has none (the
// sanitizer builds, which bring their own).
ReleaseFunc AllocatorRelease();

// Caps the allocator's thread caches at kThreadCacheBytes, unless the operator set
// TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES; nothing without tcmalloc. Call it before the process
// starts threads.
void CapThreadCaches();

// Forever: `sleep` one tick, then `release` kReleaseBytesPerTick. A round that throws is logged
// on `log` and the next goes on.
[[noreturn]] void ReleaseFreedMemoryLoop(
    const ReleaseFunc& release, const std::function<void(std::chrono::milliseconds)>& sleep,
    const logger::Logger& log);

}  // namespace dmzproxy::app
