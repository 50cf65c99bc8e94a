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
  size_t value = 0;
  return MallocExtension_GetNumericProperty(name, &value) != 0 ? value : 0;
}

}  // namespace

size_t BytesToRelease(const std::deque<size_t>& inUse, size_t freeBytes) {
  if (inUse.size() <= kQuietSamples) {
    return 0;
  }
  auto window = inUse.begin() +
                static_cast<std::ptrdiff_t>(inUse.size() - std::min(inUse.size(), kWindowSamples));
  auto recent = inUse.end() - static_cast<std::ptrdiff_t>(kQuietSamples);
  if (window >= recent) {
    return 0;
  }
  const size_t peak = *std::max_element(window, recent);
  if (*std::max_element(recent, inUse.end()) > peak) {
    return 0;
  }
  const size_t reserve = peak - inUse.back();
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
            return HeapSample{.InUse = property("generic.current_allocated_bytes"),
                              .Free = property("tcmalloc.pageheap_free_bytes")};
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
  inUse.push_back(now.InUse);
  if (inUse.size() > kWindowSamples) {
    inUse.pop_front();
  }
  const size_t bytes = BytesToRelease(inUse, now.Free);
  if (bytes != 0) {
    allocator.Release(bytes);
  }
  return bytes;
}

void ReleaseFreedMemoryLoop(const Allocator& allocator,
                            const std::function<void(std::chrono::milliseconds)>& sleep,
                            const logger::Logger& log) {
  MemoryReleaser releaser(allocator);
  for (;;) {
    logger::Guarded(log, "returning freed memory", [&] {
      sleep(kReleaseTick);
      releaser.Tick();
    });
  }
}

}  // namespace dmzproxy::app
