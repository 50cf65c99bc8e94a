#pragma once

// LabelSetLimit: keeps a metrics family's label sets bounded when clients choose the values.
// Every value is made safe for the text exposition (cut to kMaxLabelValueBytes, bytes that are
// not UTF-8 and NUL replaced by U+FFFD), and distinct sets are admitted while there are fewer
// than kMaxLabelSets and their series' text stays within a byte bound; a later new set reads as
// the overflow set, whose every value is kOverflowLabelValue. An admitted set stays admitted. So
// random requests can neither grow the registry or a scrape without limit nor make the
// exposition invalid UTF-8. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include <prometheus/labels.h>

namespace dmzproxy::metrics {

// Distinct sets of one limit: bounds the registry's series.
inline constexpr size_t kMaxLabelSets = 1000;
// The text that the series of one limit's admitted sets may take in a scrape: one router's
// request families stay within it, so that with every other family a scrape stays under 4 MiB
// per router, whatever requests have come.
inline constexpr size_t kMaxLabelSetTextBytes = 3 * 1024 * 1024;
// Long enough for any host name and for the paths the routers serve.
inline constexpr size_t kMaxLabelValueBytes = 256;
inline constexpr std::string_view kOverflowLabelValue = "other";

// `value` as valid UTF-8 without NUL, cut to at most `limit` bytes at a character's boundary.
// Each byte that starts no valid UTF-8 sequence, and each NUL, becomes U+FFFD.
std::string SafeLabelValue(std::string_view value, size_t limit = kMaxLabelValueBytes);

// How the sets of a limit show in the text exposition, for its byte bound: each set has
// `Series` lines, each at most `BytesPerSeries` bytes besides the set's labels (`name="value"`,
// the value escaped, and a comma each).
struct ExpositionShape {
  size_t Series = 1;
  size_t BytesPerSeries = 0;
};

class LabelSetLimit final {
 public:
  // At most `maxSets` sets; their text is not bounded.
  explicit LabelSetLimit(size_t maxSets = kMaxLabelSets)
      : LabelSetLimit(maxSets, SIZE_MAX, ExpositionShape{}) {}
  // At most `maxSets` sets, whose series, shaped as `shape` says, take at most `maxTextBytes`.
  LabelSetLimit(size_t maxSets, size_t maxTextBytes, ExpositionShape shape)
      : maxSets(maxSets), maxTextBytes(maxTextBytes), shape(shape) {}
  LabelSetLimit(const LabelSetLimit&) = delete;
  LabelSetLimit& operator=(const LabelSetLimit&) = delete;

  // `labels` with safe values when the set is known or there is room for it; otherwise the same
  // names, each with kOverflowLabelValue. The overflow set counts against neither bound.
  prometheus::Labels Admit(const prometheus::Labels& labels);

 private:
  const size_t maxSets;
  const size_t maxTextBytes;
  const ExpositionShape shape;
  std::mutex lock;  // guards seen and textBytes
  std::unordered_set<std::string> seen;
  size_t textBytes = 0;  // of the admitted sets' series
};

}  // namespace dmzproxy::metrics
