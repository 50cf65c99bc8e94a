#pragma once

// The metrics endpoint's content: every family of ProcessRegistry() and the process_* families
// (CPU seconds, resident and virtual memory, open and maximum file descriptors, start time), read
// from /proc at each scrape, in the Prometheus text exposition format. Thread-safe.

#include <string>
#include <string_view>

namespace dmzproxy::metrics {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Registers the scrape families in ProcessRegistry(): promhttp_metric_handler_requests_total by
// "code", with 200, 500 and 503 present at zero, and promhttp_metric_handler_requests_in_flight.
// The first call registers; later calls do nothing.
void RegisterScrapeFamilies();

struct ScrapeAnswer {
  int Status = 200;
  std::string ContentType;
  std::string Body;
};

// Answers one scrape and counts it in the scrape families (registering them first when needed):
// status 200 with the whole text; 500 with a plain-text reason when gathering fails (such as an
// unreadable /proc). The in-flight gauge counts this scrape in its own text. Never throws.
ScrapeAnswer Scrape();

}  // namespace dmzproxy::metrics
