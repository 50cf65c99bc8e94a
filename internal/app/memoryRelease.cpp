/*
 * Samples the allocator's heap once a tick and hands free pages back to the system when the recent
 * history says they are no longer needed. ProcessAllocator wraps tcmalloc's calls as two
 * callbacks, which ReleaseFreedMemoryLoop gives to a MemoryReleaser. Its Tick keeps the window of
 * samples and acts on BytesToRelease, which depends on its arguments alone.
 */
#include "internal/app/memoryRelease.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "tools/pkg/logger/guard.h"

// Present only when tcmalloc is linked (not under the sanitizers).
extern "C" void MallocExtension_ReleaseToSystem(size_t bytes) __attribute__((weak));
extern "C" int MallocExtension_GetNumericProperty(const char* property, size_t* value)
    __attribute__((weak));
extern "C" int MallocExtension_SetNumericProperty(const char* property, size_t value)
    __attribute__((weak));

namespace dmzproxy::app {

namespace {

size_t property(const char* name) {
  // An unknown property reads as 0, the same as a real figure of 0.
  size_t value = 0;
  return MallocExtension_GetNumericProperty(name, &value) != 0 ? value : 0;
}

}  // namespace

size_t BytesToRelease(const std::deque<size_t>& held, size_t freeBytes) {
  if (held.size() <= kQuietSamples) {
    return 0;
  }
  auto window = held.begin() +
                static_cast<std::ptrdiff_t>(held.size() - std::min(held.size(), kWindowSamples));
  auto recent = held.end() - static_cast<std::ptrdiff_t>(kQuietSamples);
  // Keeps the range searched for the peak from being empty, since its result is dereferenced.
  if (window >= recent) {
    return 0;
  }
  const size_t peak = *std::max_element(window, recent);
  const auto [low, high] = std::minmax_element(recent, held.end());
  if (*high > peak || held.back() > *low + kMinReleaseBytes) {
    return 0;
  }
  // Cannot wrap: the checks above leave the current figure at or below the peak. With a peak of
  // 100 MiB and 10 held now, rise is 90 and reserve 101.25, so 130 MiB free gives 28.75 back.
  const size_t rise = peak - held.back();
  const size_t reserve = rise + rise / kRiseSlackDivisor;
  const size_t excess = freeBytes > reserve ? freeBytes - reserve : 0;
  return excess >= kMinReleaseBytes ? excess : 0;
}

std::optional<Allocator> ProcessAllocator() {
  if (MallocExtension_ReleaseToSystem == nullptr || MallocExtension_GetNumericProperty == nullptr) {
    return std::nullopt;
  }
  return Allocator{
      .Sample =
          [] {
            const size_t free = property("tcmalloc.pageheap_free_bytes");
            const size_t gone = free + property("tcmalloc.pageheap_unmapped_bytes");
            const size_t heap = property("generic.heap_size");
            // The figures come from separate calls and other threads may allocate in between, so
            // the difference is held at 0 rather than wrapping.
            return HeapSample{.Held = heap > gone ? heap - gone : 0, .Free = free};
          },
      .Release = [](size_t bytes) { MallocExtension_ReleaseToSystem(bytes); },
  };
}

void CapThreadCaches() {
  // tcmalloc reads an operator's own bound from this variable at start; it stands.
  if (MallocExtension_SetNumericProperty != nullptr &&
      std::getenv("TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES") == nullptr) {
    MallocExtension_SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", kThreadCacheBytes);
  }
}

size_t MemoryReleaser::Tick() {
  const HeapSample now = allocator.Sample();
  // The new sample goes in first, because BytesToRelease takes the last one as the current figure.
  held.push_back(now.Held);
  if (held.size() > kWindowSamples) {
    held.pop_front();
  }
  const size_t bytes = BytesToRelease(held, now.Free);
  if (bytes != 0) {
    allocator.Release(bytes);
  }
  return bytes;
}

void ReleaseFreedMemoryLoop(const Allocator& allocator,
                            const std::function<void(std::chrono::milliseconds)>& sleep,
                            const logger::Logger& log) {
  // Lives outside the rounds, so a round that throws does not lose the window.
  MemoryReleaser releaser(allocator);
  for (;;) {
    logger::Guarded(log, "returning freed memory", [&] {
      sleep(kReleaseTick);
      releaser.Tick();
    });
  }
}

}  // namespace dmzproxy::app
