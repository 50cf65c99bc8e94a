#pragma once

// What the fuzz targets share: FUZZ_CHECK states a property of the code under test. When it does
// not hold, the target prints the property and its details and aborts, so libFuzzer keeps the
// input as a finding. The details are built only then.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(condition, details)                                    \
  do {                                                                    \
    if (!(condition)) {                                                   \
      ::dmzproxy::fuzz::Fail(#condition, __FILE__, __LINE__,              \
                             [&]() -> std::string { return details; }()); \
    }                                                                     \
  } while (false)

namespace dmzproxy::fuzz {

[[noreturn]] inline void Fail(const char* property, const char* file, int line,
                              const std::string& details) {
  std::fprintf(stderr, "property does not hold: %s\n  at %s:%d\n  %s\n", property, file, line,
               details.c_str());
  std::abort();
}

// `text` with every byte outside printable ASCII as \xNN, for the details of a failed property.
inline std::string Printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace dmzproxy::fuzz
