#include "tools/pkg/logger/guard.h"

#include <fmt/format.h>

namespace dmzproxy::logger::detail {

void ReportFailed(const Logger& log, std::string_view what, std::string_view reason,
                  const std::source_location& loc) noexcept {
  try {
    log.Write(Level::Error, loc, fmt::format("{} failed: {}", what, reason), {});
  } catch (...) {
    // Nothing is left to tell it with; the loop still goes on.
  }
}

}  // namespace dmzproxy::logger::detail
