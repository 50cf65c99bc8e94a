#include "pkg/httprouter/requestMetrics.h"

#include <strings.h>

#include <charconv>
#include <chrono>
#include <memory>

#include <httplib.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

namespace dmzproxy::httprouter {

namespace {

bool sameName(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

// Entries that cpp-httplib adds to a request's headers for the connection's addresses.
bool addressEntry(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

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

class RequestMetrics final {
 public:
  RequestMetrics(const std::string& subsystem, prometheus::Registry& registry,
                 size_t maxLabelValues)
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
        hosts(maxLabelValues),
        unroutedPaths(maxLabelValues) {}

  void operator()(Context& c, const Handler& next) {
    if (c.RoutePath == "/metrics") {
      next(c);
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    const size_t size = detail::ApproximateRequestSize(c.Request);

    next(c);

    // Answers are written inside the chain, so the reply's status is the final one.
    const int status = c.Response.status <= 0 ? 200 : c.Response.status;
    const prometheus::Labels labels = {
        {"code", std::to_string(status)},
        {"method", c.Request.method},
        {"host", hosts.Admit(c.Request.get_header_value("Host"))},
        {"url",
         c.RoutePath.empty() ? unroutedPaths.Admit(c.Request.path) : std::string(c.RoutePath)},
    };
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    duration.Add(labels, durationBuckets()).Observe(elapsed.count());
    requests.Add(labels).Increment();
    requestSize.Add(labels, sizeBuckets()).Observe(static_cast<double>(size));
    responseSize.Add(labels, sizeBuckets()).Observe(static_cast<double>(c.Response.body.size()));
  }

 private:
  prometheus::Family<prometheus::Counter>& requests;
  prometheus::Family<prometheus::Histogram>& duration;
  prometheus::Family<prometheus::Histogram>& responseSize;
  prometheus::Family<prometheus::Histogram>& requestSize;
  detail::LabelValueCap hosts;
  detail::LabelValueCap unroutedPaths;
};

}  // namespace

Middleware NewRequestMetrics(std::string_view subsystem, prometheus::Registry& registry,
                             size_t maxLabelValues) {
  auto metrics = std::make_shared<RequestMetrics>(std::string(subsystem), registry, maxLabelValues);
  return [metrics](Context& c, const Handler& next) { (*metrics)(c, next); };
}

namespace detail {

std::string LabelValueCap::Admit(std::string_view value) {
  std::string text(value);
  std::lock_guard<std::mutex> hold(lock);
  if (seen.count(text) != 0) {
    return text;
  }
  if (seen.size() >= limit) {
    return std::string(kOverflowLabelValue);
  }
  seen.insert(text);
  return text;
}

size_t ApproximateRequestSize(const httplib::Request& req) {
  size_t size = req.path.size() + req.method.size() + req.version.size();
  // Equal names (in any letter case) are neighbours in the header map: count each name once.
  const std::string* previous = nullptr;
  for (const auto& [name, value] : req.headers) {
    if (sameName(name, "Host") || addressEntry(name)) {
      continue;
    }
    if (previous == nullptr || ::strcasecmp(previous->c_str(), name.c_str()) != 0) {
      size += name.size();
    }
    size += value.size();
    previous = &name;
  }
  size += req.get_header_value("Host").size();
  const std::string declared = req.get_header_value("Content-Length");
  size_t length = 0;
  const auto [end, error] =
      std::from_chars(declared.data(), declared.data() + declared.size(), length);
  if (!declared.empty() && error == std::errc() && end == declared.data() + declared.size()) {
    size += length;
  }
  return size;
}

}  // namespace detail

}  // namespace dmzproxy::httprouter
