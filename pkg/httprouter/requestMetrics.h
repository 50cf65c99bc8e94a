#pragma once

// Request metrics of one router: four families named after its metrics subsystem
// ("<subsystem>_requests_total", "_request_duration_seconds", "_response_size_bytes",
// "_request_size_bytes"), labelled "code", "method", "host" and "url". Requests whose route is
// "/metrics" are not measured. Thread-safe: the families take concurrent updates.
//
// "host" and unrouted paths in "url" come from clients. Each label keeps at most
// kMaxLabelValues distinct client values per router; later new values are counted under
// kOverflowLabelValue, so random requests cannot grow the registry without limit. Routed paths
// are always kept as they are.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "pkg/httprouter/router.h"

namespace prometheus {
class Registry;
}

namespace dmzproxy::httprouter {

inline constexpr size_t kMaxLabelValues = 200;
inline constexpr std::string_view kOverflowLabelValue = "other";

// Registers the four families of `subsystem` in `registry` (an existing family of the same name
// is shared) and returns the middleware that feeds them. `maxLabelValues` caps "host" and the
// unrouted "url" values. Requires: `registry` outlives the middleware.
Middleware NewRequestMetrics(std::string_view subsystem, prometheus::Registry& registry,
                             size_t maxLabelValues = kMaxLabelValues);

namespace detail {

// The approximate size of a request: the lengths of its path, method and protocol, of each header
// name once and each of its values, of the host (counted once, not as a header), and the declared
// body length. The server's own address entries are not headers and are not counted.
size_t ApproximateRequestSize(const httplib::Request& req);

// Admits at most `limit` distinct values; a new value past that reads as kOverflowLabelValue.
// Thread-safe.
class LabelValueCap final {
 public:
  explicit LabelValueCap(size_t limit) : limit(limit) {}
  std::string Admit(std::string_view value);

 private:
  const size_t limit;
  std::mutex lock;  // guards seen
  std::unordered_set<std::string> seen;
};

}  // namespace detail

}  // namespace dmzproxy::httprouter
