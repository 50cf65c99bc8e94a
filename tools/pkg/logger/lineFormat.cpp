/*
 * Builds the text of one log line. EncodeEntry appends its parts in key order to a single string:
 * level, time, name and caller go through appendBracketed, the message goes directly to
 * AppendString, and the pairs go through appendFields and appendValue. Texts on all these paths
 * end in AppendString, so the escaping rules live in one place. Nothing is kept between calls;
 * besides its arguments the result depends on the process's time zone.
 */
#include "tools/pkg/logger/lineFormat.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "pkg/utils/utf8.h"

namespace dmzproxy::logger::detail {
namespace {

void appendValue(std::string& out, const Field::Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendString(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no number for these; a text keeps the line parseable.
          if (std::isnan(v)) {
            out += "\"NaN\"";
          } else if (std::isinf(v)) {
            out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
          } else {
            fmt::format_to(std::back_inserter(out), "{}", v);  // shortest round-trip form
          }
        } else {
          // Just int64_t and uint64_t are left here. All their digits are written, so
          // 9007199254740993 stays exact in the line even though a double could not hold it.
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      value);
}

void appendFields(std::string& out, const std::vector<Field>* fields) {
  if (fields == nullptr) return;
  for (const Field& field : *fields) {
    out += ',';
    AppendString(out, field.Key);
    out += ':';
    appendValue(out, field.Val);
  }
}

// `"key":"[` + text + `]"`, the text escaped.
void appendBracketed(std::string& out, std::string_view key, std::string_view text) {
  out += '"';
  out += key;
  out += "\":";
  // The brackets belong inside the JSON string, so they are joined to the text before it is
  // escaped. The key above goes out unescaped and must therefore be a plain name.
  std::string inner;
  inner.reserve(text.size() + 2);
  inner += '[';
  inner += text;
  inner += ']';
  AppendString(out, inner);
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t length = utils::ValidUtf8Length(text, i);
      // No valid character starts here: one byte is replaced and the scan resumes at the next, so
      // two stray bytes give two replacements.
      if (length == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::string FormatTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto sinceEpoch = time.time_since_epoch();
  // floor rounds down for times before 1970 too, so millis stays within 0 to 999: -0.25 s becomes
  // second -1 and 750 ms.
  const auto wholeSeconds = floor<seconds>(sinceEpoch);
  const auto millis = duration_cast<milliseconds>(sinceEpoch - wholeSeconds).count();
  const std::time_t t = static_cast<std::time_t>(wholeSeconds.count());
  std::tm local{};
  localtime_r(&t, &local);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                local.tm_sec, millis);
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is taken from offset and the digits from its absolute value: -12600 s is 210
    // minutes, written -03:30.
    const long minutes = std::labs(offset) / 60;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60,
                   minutes % 60);
  }
  return out;
}

std::string_view TrimmedPath(std::string_view path) {
  const size_t last = path.rfind('/');
  // A slash at position 0 has nothing before it, and last - 1 below would wrap around.
  if (last == std::string_view::npos || last == 0) return path;
  const size_t before = path.rfind('/', last - 1);
  if (before == std::string_view::npos) return path;
  // For /a/b/c.cpp the slashes found are at 4 and 2, which leaves b/c.cpp. The result is a view
  // into path and lives no longer than its text.
  return path.substr(before + 1);
}

std::string EncodeEntry(const Entry& entry) {
  std::string out;
  out.reserve(160 + entry.Message.size());
  out += '{';
  appendBracketed(out, "level", LevelName(entry.Level));
  out += ',';
  appendBracketed(out, "ts", FormatTime(entry.Time));
  if (!entry.Name.empty()) {
    out += ',';
    appendBracketed(out, "logger", entry.Name);
  }
  out += ',';
  appendBracketed(out, "caller", fmt::format("{}:{}", TrimmedPath(entry.File), entry.Line));
  out += ",\"msg\":";
  AppendString(out, entry.Message);
  appendFields(out, entry.Context);
  appendFields(out, entry.Fields);
  out += "}\n";
  return out;
}

}  // namespace dmzproxy::logger::detail
