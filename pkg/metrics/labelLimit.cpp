#include "pkg/metrics/labelLimit.h"

#include <algorithm>

#include "pkg/utils/utf8.h"

namespace dmzproxy::metrics {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The bytes of `labels` in one series of the text exposition: `name="value"` and a comma each,
// with the exposition's escapes of '\\', '"' and the line end.
size_t labelTextBytes(const prometheus::Labels& labels) {
  size_t bytes = 0;
  for (const auto& [name, value] : labels) {
    bytes += name.size() + value.size() + 4;
    bytes += static_cast<size_t>(std::count_if(
        value.begin(), value.end(), [](char c) { return c == '\\' || c == '"' || c == '\n'; }));
  }
  return bytes;
}

}  // namespace

std::string SafeLabelValue(std::string_view value, size_t limit) {
  std::string out;
  out.reserve(std::min(value.size(), limit));
  for (size_t i = 0; i < value.size();) {
    size_t length = utils::ValidUtf8Length(value, i);
    std::string_view piece = value.substr(i, length);
    if (length == 0 || value[i] == '\0') {
      piece = kReplacement;
      length = 1;
    }
    if (out.size() + piece.size() > limit) {
      break;
    }
    out += piece;
    i += length;
  }
  return out;
}

prometheus::Labels LabelSetLimit::Admit(const prometheus::Labels& labels) {
  prometheus::Labels safe;
  std::string key;
  for (const auto& [name, value] : labels) {
    std::string v = SafeLabelValue(value);
    key += name;
    key += '\0';  // never inside a safe value: keys of different sets never collide
    key += v;
    key += '\0';
    safe.emplace(name, std::move(v));
  }
  {
    std::lock_guard<std::mutex> hold(lock);
    if (seen.count(key) != 0) {
      return safe;
    }
    const size_t text = shape.Series * (shape.BytesPerSeries + labelTextBytes(safe));
    if (seen.size() < maxSets && text <= maxTextBytes - textBytes) {
      seen.insert(std::move(key));
      textBytes += text;
      return safe;
    }
  }
  for (auto& [name, value] : safe) {
    value = std::string(kOverflowLabelValue);
  }
  return safe;
}

}  // namespace dmzproxy::metrics
