// The byte-exact JSON of TurnServer and of the service identifier's digest input: the string
// escaping both share, the TurnServer record, and the digest input put together from its parts.
//
// Input: read through libFuzzer's FuzzedDataProvider: texts end at a single backslash, numbers
// and choices come from the input's end.
// Properties, besides no crash or sanitizer report:
//   - an escaped text is one JSON string whose value is the text with each byte that is not part
//     of valid UTF-8 replaced by U+FFFD; its bytes are valid UTF-8 without control bytes, "<",
//     ">", "&", U+2028 or U+2029, and its only escapes are the ones the format lists;
//   - TurnServer's JSON is compact, with the eight keys in order and the record's values;
//   - the digest input is the version, the meta's JSON, the addresses' JSON and the datacenter,
//     each JSON part holding exactly the configured values; the identifier is host:port_<md5>.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include "fuzz/fuzzCheck.h"
#include "internal/app/services/proxyFleet/serviceId.h"
#include "turn_registrar/pkg/turnserver/turnServer.h"

namespace dmzproxy::fuzz {
namespace {

using Json = nlohmann::ordered_json;

// The length of the valid UTF-8 sequence at the start of `s`, or 0: no overlong forms, no
// surrogates, nothing above U+10FFFF.
size_t validSequence(std::string_view s) {
  // Past the end this reads as 0, so an empty `s` would count as a sequence of length 1. Callers
  // must test for empty first.
  auto at = [&](size_t i) -> unsigned {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
  };
  // False past the end, so a sequence cut short is invalid as a whole. The bounds narrow the
  // second byte for the lead bytes that need it.
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < s.size() && at(i) >= lo && at(i) <= hi;
  };
  const unsigned c = at(0);
  if (c < 0x80) return 1;
  // The lead bytes 0xC0 and 0xC1 could only begin overlong forms, and 0x80 to 0xBF are
  // continuation bytes. They match no range here and reach the final 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  // The upper bound refuses ED A0 80, which would be the surrogate U+D800. In the same way E0 and
  // F0 have a raised lower bound against overlong forms, and F4 stops at 0x8F because F4 90 80 80
  // would be U+110000.
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// `s` with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string sanitized(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const size_t n = validSequence(s);
    // Only one byte is dropped at a time, so each byte of a broken sequence gets its own U+FFFD:
    // E2 82 41 gives two of them and then "A".
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    } else {
      out += s.substr(0, n);
      s.remove_prefix(n);
    }
  }
  return out;
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Checks the spelling of the escaped text before parsing it, because a JSON parser also accepts
// escapes and raw characters that the format excludes, and the decoded value no longer shows which
// were used.
void checkEscaped(std::string_view text) {
  std::string out;
  turnserver::AppendJsonString(out, text);
  const std::string shown = Printable(text) + " -> " + Printable(out);
  FUZZ_CHECK(out.size() >= 2 && out.front() == '"' && out.back() == '"', "not quoted: " + shown);
  // Sanitizing leaves valid UTF-8 unchanged, so equality shows that no byte is invalid.
  FUZZ_CHECK(sanitized(out) == out, "not valid UTF-8: " + shown);
  FUZZ_CHECK(out.find_first_of("<>&") == std::string::npos, "raw < > or &: " + shown);
  FUZZ_CHECK(out.find("\xE2\x80\xA8") == std::string::npos &&
                 out.find("\xE2\x80\xA9") == std::string::npos,
             "raw U+2028 or U+2029: " + shown);
  for (size_t i = 1; i + 1 < out.size(); ++i) {
    const unsigned char c = out[i];
    FUZZ_CHECK(c >= 0x20, "raw control byte: " + shown);
    FUZZ_CHECK(c != '"', "raw quote inside: " + shown);
    if (c != '\\') continue;
    // Steps onto the byte after the backslash, so that an escaped quote is not taken for a raw
    // one. If the text is just `"\"`, this reads the closing quote and lets it pass as an escape;
    // the parse below then rejects the string as unterminated.
    const char e = out[++i];
    if (e != 'u') {
      // The escape \/ is legal JSON but is not in this list, so it is refused.
      FUZZ_CHECK(std::string_view("\"\\bfnrt").find(e) != std::string_view::npos,
                 "unlisted escape: " + shown);
      continue;
    }
    // Here i stands on the "u" and the digits are at i + 1 to i + 4. The size is tested first to
    // keep those reads inside `out`, and the digits are tested before std::stoul, which throws
    // when it finds none.
    FUZZ_CHECK(i + 4 < out.size() && isLowerHex(out[i + 1]) && isLowerHex(out[i + 2]) &&
                   isLowerHex(out[i + 3]) && isLowerHex(out[i + 4]),
               "\\u without four lower-case hex digits: " + shown);
    const unsigned v = std::stoul(std::string(out.substr(i + 1, 4)), nullptr, 16);
    const bool shortForm = v == '\b' || v == '\f' || v == '\n' || v == '\r' || v == '\t';
    FUZZ_CHECK((v < 0x20 && !shortForm) || v == '<' || v == '>' || v == '&' || v == 0x2028 ||
                   v == 0x2029 || v == 0xFFFD,
               "unlisted \\u escape: " + shown);
    i += 4;
  }
  Json parsed;
  try {
    parsed = Json::parse(out);
  } catch (const Json::exception& e) {
    FUZZ_CHECK(false, std::string("not JSON (") + e.what() + "): " + shown);
  }
  FUZZ_CHECK(parsed.is_string() && parsed.get<std::string>() == sanitized(text),
             "JSON value is not the text: " + shown);
}

// The JSON value of `json`, which must be one compact JSON text.
Json parseCompact(const std::string& json) {
  // Blanks have to be looked for in the text itself, since the parser skips them without a trace.
  // A quote switches `inString`, and a backslash inside a string skips the next byte, so that \"
  // does not end it.
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    if (inString && json[i] == '\\') {
      ++i;
    } else if (json[i] == '"') {
      inString = !inString;
    } else if (!inString) {
      FUZZ_CHECK(std::string_view(" \t\r\n").find(json[i]) == std::string_view::npos,
                 "a blank outside a string: " + Printable(json));
    }
  }
  try {
    return Json::parse(json);
  } catch (const Json::exception& e) {
    FUZZ_CHECK(false, std::string("not JSON (") + e.what() + "): " + Printable(json));
  }
  return {};
}

// Json is nlohmann's ordered_json, which keeps members in the order of the text, so walking
// items() compares the written order; the default json type would sort them. The sizes are
// compared before the loop because it takes one entry of `keys` per member.
void checkKeys(const Json& object, std::vector<std::string> keys, const std::string& json) {
  FUZZ_CHECK(object.is_object() && object.size() == keys.size(), "keys of " + Printable(json));
  size_t i = 0;
  for (const auto& [key, value] : object.items()) {
    FUZZ_CHECK(key == keys[i++], "key order of " + Printable(json));
  }
}

void checkTexts(const Json& value, const std::optional<std::vector<std::string>>& texts,
                const std::string& json) {
  // An absent list and an empty one are different values: the first must be null, the second an
  // array of size 0.
  if (!texts) {
    FUZZ_CHECK(value.is_null(), "an absent list is not null: " + Printable(json));
    return;
  }
  FUZZ_CHECK(value.is_array() && value.size() == texts->size(), "list of " + Printable(json));
  for (size_t i = 0; i < texts->size(); ++i) {
    FUZZ_CHECK(value[i] == sanitized((*texts)[i]), "list item of " + Printable(json));
  }
}

void checkTurnServer(const turnserver::TurnServer& t, const Json& value, const std::string& json) {
  // The keys are checked first, because operator[] on a const Json object requires the key to
  // exist.
  checkKeys(value,
            {"addresses", "organization", "authSecret", "isOnCloud", "isTechnical", "isInnerUse",
             "logicalDatacenter", "onlyForIPMasks"},
            json);
  FUZZ_CHECK(value["addresses"] == sanitized(t.Addresses) &&
                 value["organization"] == sanitized(t.Organization) &&
                 value["authSecret"] == sanitized(t.AuthSecret) &&
                 value["isOnCloud"] == t.IsOnCloud && value["isTechnical"] == t.IsTechnical &&
                 value["isInnerUse"] == t.IsInnerUse &&
                 value["logicalDatacenter"] == sanitized(t.LogicalDatacenter),
             "values of " + Printable(json));
  checkTexts(value["onlyForIPMasks"], t.OnlyForIPMasks, json);
}

// Gives either no list or one of 0 to 3 texts, so absent and empty lists both occur. When the
// input is used up, the bool is false and the size 0, which gives an empty list.
std::optional<std::vector<std::string>> texts(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return std::nullopt;
  std::vector<std::string> out(in.ConsumeIntegralInRange<size_t>(0, 3));
  for (auto& s : out) s = in.ConsumeRandomLengthString();
  return out;
}

// Each field is read in a statement of its own, which fixes the order of the reads. Reordering
// them changes what a saved input decodes to.
turnserver::TurnServer turnServer(FuzzedDataProvider& in) {
  turnserver::TurnServer t;
  t.Addresses = in.ConsumeRandomLengthString();
  t.Organization = in.ConsumeRandomLengthString();
  t.AuthSecret = in.ConsumeRandomLengthString();
  t.IsOnCloud = in.ConsumeBool();
  t.IsTechnical = in.ConsumeBool();
  t.IsInnerUse = in.ConsumeBool();
  t.LogicalDatacenter = in.ConsumeRandomLengthString();
  t.OnlyForIPMasks = texts(in);
  return t;
}

// Gets the digest input with and without the meta and cuts the two JSON parts out by length.
// Searching for them would not work, because the version and the datacenter are arbitrary texts
// that may look like JSON themselves.
void checkDigestInput(FuzzedDataProvider& in) {
  const std::string version = in.ConsumeRandomLengthString();
  const std::string datacenter = in.ConsumeRandomLengthString();
  const std::string host = in.ConsumeRandomLengthString();
  const int64_t port = in.ConsumeIntegral<int64_t>();
  services::ProxyAddresses addresses;
  if (in.ConsumeBool()) {
    addresses.emplace(in.ConsumeIntegralInRange<size_t>(0, 3));
    for (auto& a : *addresses) {
      a.Host = in.ConsumeRandomLengthString();
      a.Port = in.ConsumeIntegral<int64_t>();
    }
  }
  services::Meta meta;
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 1:
      // The variant holds the TURN kind with no list in it. Its meta part must be null, whereas
      // std::monostate must add no bytes at all.
      meta = std::optional<configs::TurnServers>();
      break;
    case 2: {
      configs::TurnServers list(in.ConsumeIntegralInRange<size_t>(0, 2));
      for (auto& t : list) t = turnServer(in);
      meta = std::optional<configs::TurnServers>(std::move(list));
      break;
    }
    case 3:
      // Initializers in braces are evaluated from left to right, so the flag is read before the
      // list; the arguments of a function call would leave that order open.
      meta = configs::SIPServiceMeta{in.ConsumeBool(), texts(in)};
      break;
    default:
      break;
  }

  // The digest input without meta gives the addresses' part; with it, the meta's part.
  const std::string plain = services::DigestInput(version, std::monostate{}, addresses, datacenter);
  const std::string full = services::DigestInput(version, meta, addresses, datacenter);
  const size_t ends = version.size() + datacenter.size();
  // The size test keeps the subtraction below from wrapping and the two ends from sharing bytes:
  // "abc" starts with "ab" and ends with "bc", but has 3 bytes instead of 4.
  FUZZ_CHECK(plain.size() >= ends && plain.starts_with(version) && plain.ends_with(datacenter),
             "not version + ... + datacenter: " + Printable(plain));
  const std::string addressJson = plain.substr(version.size(), plain.size() - ends);
  FUZZ_CHECK(full.size() >= plain.size() && full.starts_with(version) &&
                 full.ends_with(addressJson + datacenter),
             "meta not between version and addresses: " + Printable(full));
  // The meta part is as long as the difference between the two digest inputs. With version "v1",
  // datacenter "dc" and both lists absent, `plain` is "v1nulldc" (8 bytes) and `full` is
  // "v1nullnulldc" (12), which leaves the 4 bytes from offset 2: "null".
  const std::string metaJson = full.substr(version.size(), full.size() - plain.size());

  const Json a = parseCompact(addressJson);
  if (!addresses) {
    FUZZ_CHECK(a.is_null(), "an absent address list is not null: " + Printable(addressJson));
  } else {
    FUZZ_CHECK(a.is_array() && a.size() == addresses->size(),
               "addresses " + Printable(addressJson));
    for (size_t i = 0; i < addresses->size(); ++i) {
      checkKeys(a[i], {"Host", "Port"}, addressJson);
      // The integer test precedes get<int64_t>, which would turn a fraction such as 1.5 into 1 and
      // hide it.
      FUZZ_CHECK(a[i]["Host"] == sanitized((*addresses)[i].Host) &&
                     a[i]["Port"].is_number_integer() &&
                     a[i]["Port"].get<int64_t>() == (*addresses)[i].Port,
                 "address values of " + Printable(addressJson));
    }
  }

  if (std::holds_alternative<std::monostate>(meta)) {
    FUZZ_CHECK(metaJson.empty(), "meta for a kind without it: " + Printable(metaJson));
  } else if (const auto* turn = std::get_if<std::optional<configs::TurnServers>>(&meta)) {
    const Json m = parseCompact(metaJson);
    if (!*turn) {
      FUZZ_CHECK(m.is_null(), "an absent TURN list is not null: " + Printable(metaJson));
    } else {
      FUZZ_CHECK(m.is_array() && m.size() == (*turn)->size(), "TURN list " + Printable(metaJson));
      for (size_t i = 0; i < (*turn)->size(); ++i) {
        // `turn` points at an optional inside the variant: the first star gives the optional, the
        // second its list.
        checkTurnServer((**turn)[i], m[i], metaJson);
      }
    }
  } else {
    // std::get throws if the variant holds another kind, so a new kind needs a branch of its own
    // above.
    const auto& sip = std::get<configs::SIPServiceMeta>(meta);
    const Json m = parseCompact(metaJson);
    checkKeys(m, {"IsOutgoingCallsEnabled", "Organizations"}, metaJson);
    FUZZ_CHECK(m["IsOutgoingCallsEnabled"] == sip.IsOutgoingCallsEnabled,
               "SIP flag of " + Printable(metaJson));
    checkTexts(m["Organizations"], sip.Organizations, metaJson);
  }

  // The digest is checked for its form only. The whole prefix is compared, because `host` may
  // itself contain ":" or "_" and splitting there would be ambiguous. Host "a" and port -1 give
  // the prefix "a:-1_", so the identifier must have 5 + 32 = 37 bytes.
  const std::string id = services::MakeServiceID(host, port, full).String();
  const std::string prefix = host + ":" + std::to_string(port) + "_";
  FUZZ_CHECK(id.size() == prefix.size() + 32 && id.starts_with(prefix) &&
                 std::all_of(id.begin() + prefix.size(), id.end(), isLowerHex),
             "identifier " + Printable(id));
}

}  // namespace
}  // namespace dmzproxy::fuzz

// Each input drives one of three checks, chosen by a number taken from its end; the other bytes
// feed that check.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dmzproxy::fuzz;
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      // Takes the remaining bytes as they are, so a backslash reaches the escaping instead of
      // ending the text.
      checkEscaped(in.ConsumeRemainingBytesAsString());
      break;
    case 1: {
      const dmzproxy::turnserver::TurnServer t = turnServer(in);
      const std::string json = t.Marshal();
      checkTurnServer(t, parseCompact(json), json);
      // Comparing parsed values cannot show how a character was escaped, so one of the record's
      // texts also goes through the spelling check.
      checkEscaped(t.Addresses);
      break;
    }
    default:
      checkDigestInput(in);
      break;
  }
  return 0;
}
