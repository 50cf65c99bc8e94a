#include "internal/app/memoryRelease.h"

#include <cstdlib>

#include "tools/pkg/logger/guard.h"

// Present only when tcmalloc is linked (not under the sanitizers).
extern "C" void MallocExtension_ReleaseToSystem(size_t bytes) __attribute__((weak));
extern "C" int MallocExtension_SetNumericProperty(const char* property, size_t value)
    __attribute__((weak));

namespace dmzproxy::app {

ReleaseFunc AllocatorRelease() {
  if (MallocExtension_ReleaseToSystem == nullptr) {
    return {};
  }
  return [](size_t bytes) { MallocExtension_ReleaseToSystem(bytes); };
}

void CapThreadCaches() {
  // tcmalloc reads an operator's own bound from this variable at start; it stands.
  if (MallocExtension_SetNumericProperty != nullptr &&
      std::getenv("TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES") == nullptr) {
    MallocExtension_SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", kThreadCacheBytes);
  }
}

void ReleaseFreedMemoryLoop(const ReleaseFunc& release,
                            const std::function<void(std::chrono::milliseconds)>& sleep,
                            const logger::Logger& log) {
  for (;;) {
    logger::Guarded(log, "returning freed memory", [&] {
      sleep(kReleaseTick);
      release(kReleaseBytesPerTick);
    });
  }
}

}  // namespace dmzproxy::app
