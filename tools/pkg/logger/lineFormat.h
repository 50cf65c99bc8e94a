#pragma once

// The log line: one JSON object and "\n", keys in this order:
//   {"level":"[INFO]","ts":"[2025-03-14 09:26:53.042+03:00]","logger":"[DoServiceRegister]",
//    "caller":"[services/proxyFleet.cpp:42]","msg":"registered","id":"sfu_7","attempt":2}
// "logger" only for named loggers; the context pairs follow "msg" in the order given. Time is
// local, milliseconds truncated, zone as +hh:mm, -hh:mm or Z. Texts escape only quote, backslash
// and characters below 0x20 (\t \n \r, others \u00xx); each byte outside valid UTF-8 becomes
// \ufffd; everything else, "<", ">" and "&" included, stays as it is. Pure functions.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/pkg/logger/logger.h"

namespace dmzproxy::logger::detail {

struct Entry {
  int8_t Level = 0;
  std::chrono::system_clock::time_point Time;
  std::string_view Name;  // empty: no "logger" key
  std::string_view File;  // the caller's source path, trimmed to its last folder and file
  uint32_t Line = 0;
  std::string_view Message;
  const std::vector<Field>* Context = nullptr;  // the logger's own pairs, or nullptr
  const std::vector<Field>* Fields = nullptr;   // the call's pairs, or nullptr
};

// The whole line, "\n" included.
std::string EncodeEntry(const Entry& entry);

// `text` as a JSON string, quotes included, appended to `out`.
void AppendString(std::string& out, std::string_view text);

// "2025-03-14 09:26:53.042+03:00": local date and time of `time`, no brackets.
std::string FormatTime(std::chrono::system_clock::time_point time);

// The last folder and the file name of `path` ("/a/b/c.cpp" -> "b/c.cpp"); `path` itself when it
// holds fewer than two slashes.
std::string_view TrimmedPath(std::string_view path);

}  // namespace dmzproxy::logger::detail
