/*
 * Measures each request around the rest of the chain and feeds one counter and three histograms
 * under a shared label set. The middleware notes the start time and request size, calls `next`,
 * then reads status and body size from the finished response. Its labels go through one
 * LabelSetLimit before they reach a family, which bounds the series that clients can create. The
 * families live in the registry, and the limit is told beforehand how much scrape text one label
 * set costs.
 */
#include "pkg/httprouter/requestMetrics.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "pkg/metrics/labelLimit.h"

namespace dmzproxy::httprouter {

namespace {

const prometheus::Histogram::BucketBoundaries& durationBuckets() {
  static const prometheus::Histogram::BucketBoundaries buckets = {
      0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return buckets;
}

const prometheus::Histogram::BucketBoundaries& sizeBuckets() {
  static const prometheus::Histogram::BucketBoundaries buckets = {
      1024, 2048, 5120, 10240, 102400, 512000, 1048576, 2621440, 5242880, 10485760};
  return buckets;
}

// What a series line takes at most besides its family's name and its labels: the "_bucket"
// suffix, the braces, the le label with the longest bound, a blank, a value of up to 24
// characters, and the line end.
constexpr size_t kSeriesLineOverhead =
    7 + 2 + std::string_view(",le=\"10485760\"").size() + 1 + 24 + 1;

// How one label set of the four families shows in a scrape: a counter line, and the buckets
// (with +Inf), sum and count of each histogram.
metrics::ExpositionShape expositionShape(const std::string& subsystem) {
  // The longest of the four suffixes, 25 characters against 20 for "_response_size_bytes", so the
  // estimate covers every family. For "echo_inner" the name takes 35 characters.
  const size_t longestName =
      subsystem.size() + std::string_view("_request_duration_seconds").size();
  // With 11 duration and 10 size bounds: 1 + 14 + 2 * 13 = 41 lines for one label set. For
  // "echo_inner" each line takes up to 35 + 49 = 84 characters besides its labels.
  return {1 + (durationBuckets().size() + 3) + 2 * (sizeBuckets().size() + 3),
          longestName + kSeriesLineOverhead};
}

class RequestMetrics final {
 public:
  RequestMetrics(const std::string& subsystem, prometheus::Registry& registry, size_t maxLabelSets,
                 size_t maxLabelTextBytes)
      : requests(prometheus::BuildCounter()
                     .Name(subsystem + "_requests_total")
                     .Help("How many HTTP requests processed, partitioned by status code and HTTP "
                           "method.")
                     .Register(registry)),
        duration(prometheus::BuildHistogram()
                     .Name(subsystem + "_request_duration_seconds")
                     .Help("The HTTP request latencies in seconds.")
                     .Register(registry)),
        responseSize(prometheus::BuildHistogram()
                         .Name(subsystem + "_response_size_bytes")
                         .Help("The HTTP response sizes in bytes.")
                         .Register(registry)),
        requestSize(prometheus::BuildHistogram()
                        .Name(subsystem + "_request_size_bytes")
                        .Help("The HTTP request sizes in bytes.")
                        .Register(registry)),
        labelSets(maxLabelSets, maxLabelTextBytes, expositionShape(subsystem)) {}

  void operator()(Context& c, const Handler& next) {
    // RoutePath is set whatever the method, so a POST to a routed "/metrics" is passed on
    // unmeasured too.
    if (c.RoutePath == "/metrics") {
      next(c);
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    const size_t size = detail::ApproximateRequestSize(c.Request);

    // An exception that leaves `next` skips the recording below; the request counts only when an
    // inner layer turns it into an answer.
    next(c);

    // Answers are written inside the chain, so the reply's status is the final one.
    const int status = c.Response.Status <= 0 ? 200 : c.Response.Status;
    // The updates below must use the labels that Admit returns, not the raw ones, or the cap on
    // label sets would not hold.
    const prometheus::Labels labels = labelSets.Admit({
        {"code", std::to_string(status)},
        {"method", c.Request.Method},
        {"host", c.Request.Headers.Get("Host")},
        {"url", c.RoutePath.empty() ? c.Request.Path : std::string(c.RoutePath)},
    });
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    duration.Add(labels, durationBuckets()).Observe(elapsed.count());
    requests.Add(labels).Increment();
    requestSize.Add(labels, sizeBuckets()).Observe(static_cast<double>(size));
    responseSize.Add(labels, sizeBuckets()).Observe(static_cast<double>(c.Response.Body.size()));
  }

 private:
  // The registry owns the families; these references are why it must outlive the middleware.
  prometheus::Family<prometheus::Counter>& requests;
  prometheus::Family<prometheus::Histogram>& duration;
  prometheus::Family<prometheus::Histogram>& responseSize;
  prometheus::Family<prometheus::Histogram>& requestSize;
  metrics::LabelSetLimit labelSets;
};

}  // namespace

Middleware NewRequestMetrics(std::string_view subsystem, prometheus::Registry& registry,
                             size_t maxLabelSets, size_t maxLabelTextBytes) {
  auto measure = std::make_shared<RequestMetrics>(std::string(subsystem), registry, maxLabelSets,
                                                  maxLabelTextBytes);
  // Copies of the returned function share one RequestMetrics, and so one count of label sets.
  return [measure](Context& c, const Handler& next) { (*measure)(c, next); };
}

namespace detail {

size_t ApproximateRequestSize(const Request& req) {
  size_t size = req.Path.size() + req.Method.size() + req.Version.size();
  // Each name counts once, in whatever letter case it repeats; every value counts.
  std::vector<std::string_view> names;
  for (const auto& [name, value] : req.Headers) {
    if (SameName(name, "Host")) {
      continue;
    }
    const bool seen = std::any_of(names.begin(), names.end(),
                                  [&](std::string_view n) { return SameName(n, name); });
    if (!seen) {
      size += name.size();
      names.push_back(name);
    }
    size += value.size();
  }
  // Only the first Host value is added; further Host fields count nowhere.
  size += req.Headers.Get("Host").size();
  const std::string declared = req.Headers.Get("Content-Length");
  size_t length = 0;
  const auto [end, error] =
      std::from_chars(declared.data(), declared.data() + declared.size(), length);
  // The whole value must be a decimal number that fits size_t: "12" adds 12, while "12a", "+12"
  // and an overflowing number add nothing.
  if (!declared.empty() && error == std::errc() && end == declared.data() + declared.size()) {
    size += length;
  }
  return size;
}

}  // namespace detail

}  // namespace dmzproxy::httprouter
