/*
 * Builds the JSON text of a TurnServer by appending to one string, without a JSON library, so that
 * key order and escapes are fixed byte for byte. Marshal writes the keys and punctuation as
 * literals and passes each string value, masks included, through AppendJsonString, which adds the
 * quotes and escapes.
 */
#include "turn_registrar/pkg/turnserver/turnServer.h"

#include <cstdint>

#include "pkg/utils/utf8.h"

namespace dmzproxy::turnserver {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the ASCII test below
    // without this cast.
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
    const size_t len = utils::ValidUtf8Length(text, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (len == 3 && c == 0xE2 && static_cast<uint8_t>(text[i + 1]) == 0x80 &&
        (static_cast<uint8_t>(text[i + 2]) & 0xFE) == 0xA8) {
      // Masking off the lowest bit lets both A8 and A9 through, while A7 becomes A6 and U+2027 is
      // copied unchanged.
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
  // With null masks the fixed text takes at most 152 bytes. This is only a starting size: escapes,
  // masks and the other strings can make it grow.
  out.reserve(160 + Addresses.size() + AuthSecret.size());
  // Keys go out unescaped and bring their own brace or comma, so moving the first member means
  // moving the opening brace too.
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
