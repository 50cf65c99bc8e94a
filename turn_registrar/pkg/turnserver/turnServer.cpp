#include "turn_registrar/pkg/turnserver/turnServer.h"

#include <cstdint>

namespace dmzproxy::turnserver {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at text[i], or 0 when the byte there does not
// begin one (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t validUtf8Length(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t b0 = byte(i);
  size_t len;
  uint32_t lowest;
  uint32_t cp;
  if (b0 < 0x80) return 1;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, lowest = 0x80, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, lowest = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, lowest = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < lowest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const size_t len = validUtf8Length(text, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (len == 3 && c == 0xE2 && static_cast<uint8_t>(text[i + 1]) == 0x80 &&
        (static_cast<uint8_t>(text[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<uint8_t>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

std::string TurnServer::Marshal() const {
  std::string out;
  out.reserve(160 + Addresses.size() + AuthSecret.size());
  const auto member = [&out](std::string_view key, std::string_view value) {
    out += key;
    AppendJsonString(out, value);
  };
  const auto flag = [&out](std::string_view key, bool value) {
    out += key;
    out += value ? "true" : "false";
  };
  member("{\"addresses\":", Addresses);
  member(",\"organization\":", Organization);
  member(",\"authSecret\":", AuthSecret);
  flag(",\"isOnCloud\":", IsOnCloud);
  flag(",\"isTechnical\":", IsTechnical);
  flag(",\"isInnerUse\":", IsInnerUse);
  member(",\"logicalDatacenter\":", LogicalDatacenter);
  out += ",\"onlyForIPMasks\":";
  if (!OnlyForIPMasks) {
    out += "null";
  } else {
    out.push_back('[');
    for (size_t i = 0; i < OnlyForIPMasks->size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendJsonString(out, (*OnlyForIPMasks)[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

}  // namespace dmzproxy::turnserver
