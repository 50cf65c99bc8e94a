#include "tools/pkg/logger/cut.h"

#include <fmt/format.h>

namespace dmzproxy::logger {

std::string Cut(std::string_view text, size_t limit) {
  if (text.size() <= limit) {
    return std::string(text);
  }
  size_t end = limit;
  // Back off over continuation bytes (10xxxxxx), at most the three a character can have.
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++i) {
    --end;
  }
  return fmt::format("{}... ({} bytes)", text.substr(0, end), text.size());
}

}  // namespace dmzproxy::logger
