/*
 * Compares Mode with "dev" byte by byte, ignoring case, after a length check that rejects longer
 * or shorter text.
 */
#include "configs/config.h"

#include <cctype>

namespace dmzproxy::configs {

bool Config::IsDevEnv() const {
  constexpr std::string_view kDev = "dev";
  if (Mode.size() != kDev.size()) return false;
  for (size_t i = 0; i < kDev.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(Mode[i])) != kDev[i]) return false;
  }
  return true;
}

}  // namespace dmzproxy::configs
