// The HTTP probe routers: a request's method, target and headers, as a client sends them, to an
// answer.
//
// Input (libFuzzer's FuzzedDataProvider): the method, the target, then header names and values,
// each ended by a single backslash, until the input ends; the last byte holds flags (bit 0: the
// router's debug mode).
// Properties, besides no crash or sanitizer report:
//   - the router answers with a status it makes (200, 204, 400, 404, 405; never the bare 500
//     of a failed chain);
//   - a 204 has no body and no Content-Length; a 405 names the allowed methods in "Allow";
//   - GET /ping answers 204 only for the router's own identifier;
//   - the metrics exposition is valid UTF-8 without NUL, no label value in it is longer than
//     256 bytes, and each router's request series take at most the label-set text bound,
//     whatever the requests carried. A scrape grows with the label sets, so it runs after the
//     first input and then after every 256th: a finding there may need the inputs of its run
//     before it to show again.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzzCheck.h"
#include "pkg/httprouter/message.h"
#include "pkg/httprouter/probeRouter.h"
#include "pkg/metrics/labelLimit.h"
#include "pkg/utils/utf8.h"

namespace {

using dmzproxy::httprouter::Request;
using dmzproxy::httprouter::Response;
using dmzproxy::httprouter::Router;

constexpr char kNodeID[] = "127.0.0.1:50051_dc-fuzz";
constexpr size_t kMaxLabelValue = 256;
constexpr unsigned kScrapeEvery = 256;

const Router& router(bool debug) {
  static const std::unique_ptr<Router> plain =
      dmzproxy::httprouter::NewProbeRouter(dmzproxy::httprouter::kInnerSubsystem, kNodeID, false);
  static const std::unique_ptr<Router> withDebug =
      dmzproxy::httprouter::NewProbeRouter(dmzproxy::httprouter::kOuterSubsystem, kNodeID, true);
  return debug ? *withDebug : *plain;
}

bool validUtf8WithoutNul(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\0') return false;
    size_t n = dmzproxy::utils::ValidUtf8Length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The longest label value in the exposition `text`: the text between `="` and the closing
// unescaped quote.
size_t longestLabelValue(const std::string& text) {
  size_t longest = 0;
  for (size_t at = text.find("=\""); at != std::string::npos; at = text.find("=\"", at)) {
    size_t i = at + 2;
    size_t length = 0;
    while (i < text.size() && text[i] != '"') {
      i += text[i] == '\\' ? 2 : 1;
      ++length;
    }
    longest = std::max(longest, length);
    at = i;
  }
  return longest;
}

// The bytes of the series lines of `text` whose family names start with `prefix`.
size_t seriesBytes(const std::string& text, const std::string& prefix) {
  size_t bytes = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(at, prefix.size(), prefix) == 0) {
      bytes += end - at;
    }
    at = end;
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dmzproxy::fuzz;
  FuzzedDataProvider in(data, size);
  const bool debug = (in.ConsumeIntegral<uint8_t>() & 1) != 0;
  std::string method = in.ConsumeRandomLengthString();
  std::string target = in.ConsumeRandomLengthString();
  dmzproxy::httprouter::Headers headers;
  while (in.remaining_bytes() > 0) {
    std::string name = in.ConsumeRandomLengthString();
    headers.Add(std::move(name), in.ConsumeRandomLengthString());
  }
  Request req = dmzproxy::httprouter::NewRequest(method, target, std::move(headers));
  Response res;
  router(debug).ServeHTTP(req, res);

  static const std::set<int> kStatuses = {200, 204, 400, 404, 405};
  const std::string what = Printable(method) + " " + Printable(target);
  FUZZ_CHECK(kStatuses.contains(res.Status),
             "status " + std::to_string(res.Status) + " for " + what);
  if (res.Status == 204) {
    FUZZ_CHECK(res.Body.empty() && !res.Headers.Has("Content-Length"),
               "a 204 with a body or a length for " + what);
  }
  if (res.Status == 405) {
    FUZZ_CHECK(!res.Headers.Get("Allow").empty(), "a 405 without Allow for " + what);
  }
  if (req.Method == "GET" && req.Path == "/ping" && res.Status == 204) {
    FUZZ_CHECK(req.Param("service_node_id") == kNodeID, "/ping accepted another id: " + what);
  }

  static unsigned served = 0;
  if (served++ % kScrapeEvery != 0) return 0;
  Response scrape;
  router(false).ServeHTTP(dmzproxy::httprouter::NewRequest("GET", "/metrics"), scrape);
  FUZZ_CHECK(scrape.Status == 200, "/metrics answered " + std::to_string(scrape.Status));
  FUZZ_CHECK(validUtf8WithoutNul(scrape.Body),
             "/metrics is not valid UTF-8 after " + what + " or an input before it");
  FUZZ_CHECK(longestLabelValue(scrape.Body) <= kMaxLabelValue,
             "a label value over 256 bytes after " + what + " or an input before it");
  for (std::string_view subsystem :
       {dmzproxy::httprouter::kInnerSubsystem, dmzproxy::httprouter::kOuterSubsystem}) {
    FUZZ_CHECK(seriesBytes(scrape.Body, std::string(subsystem) + "_") <=
                   dmzproxy::metrics::kMaxLabelSetTextBytes,
               std::string(subsystem) + " series past their text bound after " + what +
                   " or an input before it");
  }
  return 0;
}
