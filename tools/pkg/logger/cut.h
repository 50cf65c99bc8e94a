#pragma once

// Text that a caller chooses (an identifier, a metadata key, a path) reaches a log line cut to
// kCallerTextLimit bytes, with the original length noted, so that one call cannot write
// megabytes of log. The line encoder escapes it as any other text. Pure functions.

#include <cstddef>
#include <string>
#include <string_view>

namespace dmzproxy::logger {

// Enough for every identifier and path the system makes; a longer one is a caller's doing.
inline constexpr size_t kCallerTextLimit = 1024;

// `text` unchanged when it holds at most `limit` bytes; otherwise its first `limit` bytes, fewer
// when that would split a UTF-8 character, then "... (N bytes)" with N its whole length:
//   Cut(std::string(3 << 20, 'a')) == std::string(1024, 'a') + "... (3145728 bytes)"
std::string Cut(std::string_view text, size_t limit = kCallerTextLimit);

}  // namespace dmzproxy::logger
