#pragma once

// Guarded: one round of a long-lived loop, run so that no exception ends the loop or its thread.
// A round that throws is logged at Error and the loop goes on with the next.

#include <exception>
#include <source_location>
#include <string_view>

#include "tools/pkg/logger/logger.h"

namespace dmzproxy::logger {

namespace detail {
// Logs "<what> failed: <reason>" at Error; never throws, even when logging fails.
void ReportFailed(const Logger& log, std::string_view what, std::string_view reason,
                  const std::source_location& loc) noexcept;
}  // namespace detail

// Runs `task`; true when it returned, false when an exception escaped it (then logged on `log`
// as "<what> failed: <reason>", at the caller's position). Never throws.
template <typename F>
bool Guarded(const Logger& log, std::string_view what, F&& task,
             std::source_location loc = std::source_location::current()) noexcept {
  try {
    task();
    return true;
  } catch (const std::exception& e) {
    detail::ReportFailed(log, what, e.what(), loc);
  } catch (...) {
    detail::ReportFailed(log, what, "unknown exception", loc);
  }
  return false;
}

}  // namespace dmzproxy::logger
