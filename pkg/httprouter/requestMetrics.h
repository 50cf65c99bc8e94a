#pragma once

// Request metrics of one router: four families named after its metrics subsystem
// ("<subsystem>_requests_total", "_request_duration_seconds", "_response_size_bytes",
// "_request_size_bytes"), labelled "code", "method", "host" and "url". Requests whose route is
// "/metrics" are not measured. Thread-safe: the families take concurrent updates.
//
// "method", "host" and unrouted paths in "url" come from clients, so the label sets pass
// through metrics::LabelSetLimit: values cut and made valid UTF-8, at most kMaxLabelSets sets
// per router (shared by its four families) whose series take at most kMaxLabelSetTextBytes of a
// scrape, later new sets counted under one set whose every value is "other".

#include <cstddef>
#include <string_view>

#include "pkg/httprouter/router.h"
#include "pkg/metrics/labelLimit.h"

namespace prometheus {
class Registry;
}

namespace dmzproxy::httprouter {

// Registers the four families of `subsystem` in `registry` (an existing family of the same name
// is shared) and returns the middleware that feeds them. `maxLabelSets` caps the distinct label
// sets, `maxLabelTextBytes` the text of their series in a scrape. Requires: `registry` outlives
// the middleware.
Middleware NewRequestMetrics(std::string_view subsystem, prometheus::Registry& registry,
                             size_t maxLabelSets = metrics::kMaxLabelSets,
                             size_t maxLabelTextBytes = metrics::kMaxLabelSetTextBytes);

namespace detail {

// The approximate size of a request: the lengths of its path, method and protocol, of each header
// name once and each of its values, of the host (counted once, not as a header), and the declared
// body length.
size_t ApproximateRequestSize(const Request& req);

}  // namespace detail

}  // namespace dmzproxy::httprouter
