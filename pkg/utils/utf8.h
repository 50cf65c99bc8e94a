#pragma once

// UTF-8 validation for the byte-exact JSON encoders.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dmzproxy::utils {

// Length of the valid UTF-8 sequence that starts at s[i] (1 for ASCII), or 0 when the byte at
// s[i] starts none: overlong forms, surrogates, code points above U+10FFFF and cut-off sequences
// are invalid. Requires: i < s.size().
inline size_t ValidUtf8Length(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t length = 0;
  uint32_t codePoint = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    codePoint = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    codePoint = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    codePoint = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (b & 0x3F);
  }
  if (length == 3 && (codePoint < 0x800 || (codePoint >= 0xD800 && codePoint <= 0xDFFF))) {
    return 0;
  }
  if (length == 4 && (codePoint < 0x10000 || codePoint > 0x10FFFF)) return 0;
  return length;
}

}  // namespace dmzproxy::utils
