#pragma once

// LabelSetLimit: keeps a metrics family's label sets bounded when clients choose the values.
// Every value is made safe for the text exposition (cut to kMaxLabelValueBytes, bytes that are
// not UTF-8 and NUL replaced by U+FFFD), and at most kMaxLabelSets distinct sets are admitted;
// a later new set reads as the overflow set, whose every value is kOverflowLabelValue. So random
// requests can neither grow the registry without limit nor make the exposition invalid UTF-8.
// Thread-safe.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include <prometheus/labels.h>

namespace dmzproxy::metrics {

// 1,000 sets of four families of up to 14 series each keep one router's exposition under about
// 25 MB even with every value at its longest.
inline constexpr size_t kMaxLabelSets = 1000;
// Long enough for any host name and for the paths the routers serve.
inline constexpr size_t kMaxLabelValueBytes = 256;
inline constexpr std::string_view kOverflowLabelValue = "other";

// `value` as valid UTF-8 without NUL, cut to at most `limit` bytes at a character's boundary.
// Each byte that starts no valid UTF-8 sequence, and each NUL, becomes U+FFFD.
std::string SafeLabelValue(std::string_view value, size_t limit = kMaxLabelValueBytes);

class LabelSetLimit final {
 public:
  explicit LabelSetLimit(size_t maxSets = kMaxLabelSets) : maxSets(maxSets) {}
  LabelSetLimit(const LabelSetLimit&) = delete;
  LabelSetLimit& operator=(const LabelSetLimit&) = delete;

  // `labels` with safe values when the set is known or there is room for it; otherwise the same
  // names, each with kOverflowLabelValue. The overflow set does not count against the limit.
  prometheus::Labels Admit(const prometheus::Labels& labels);

 private:
  const size_t maxSets;
  std::mutex lock;  // guards seen
  std::unordered_set<std::string> seen;
};

}  // namespace dmzproxy::metrics
