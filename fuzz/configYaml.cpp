// The configuration decoder with the environment overrides and the TURN defaults.
//
// Input: a YAML document, optionally followed by a NUL byte and environment lines NAME=value.
// Properties, besides no crash or sanitizer report:
//   - each of the six variables is applied exactly as a decimal signed 32-bit number (or a text,
//     for LOGICAL_DATACENTER), and every one that is not such a number is reported, in order;
//   - the TURN defaults fill exactly the empty organisations and datacenters;
//   - whatever was decoded, written back as YAML, decodes without error to the same record.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "configs/loadConfig.h"
#include "fuzz/fuzzCheck.h"

namespace dmzproxy::fuzz {
namespace {

using configs::Config;

// Writes a Config as one YAML flow mapping with every field, texts double-quoted, so that the
// decoder reads back exactly the record written.
class Encoder final {
 public:
  // Clears the shared buffer first, so one Encoder can write several records in turn, and returns
  // a copy, so an earlier result stays intact when the next call reuses the buffer. The helpers
  // below append to that buffer and return nothing.
  std::string Encode(const Config& c) {
    out.clear();
    out += "{mode: ";
    text(c.Mode);
    out += ", logicalDatacenter: ";
    text(c.LogicalDatacenter);
    out += ", logging: {level: " + std::to_string(c.Logging.Level);
    out += ", writeToFile: ";
    boolean(c.Logging.WriteToFile);
    out += ", logsFilePath: ";
    text(c.Logging.LogsFilePath);
    out += "}, organizationID: ";
    text(c.OrganizationID);
    const auto& h = c.InnerHealthChecker;
    out += ", innerHealthChecker: {checkPeriod: " + std::to_string(h.CheckPeriod) +
           ", faultLimit: " + std::to_string(h.FaultLimit) + ", reRegister: {isEnabled: ";
    boolean(h.ReRegister.IsEnabled);
    out += ", frequency: " + std::to_string(h.ReRegister.Frequency) + "}}";
    out += ", pprof: {isEnabled: ";
    boolean(c.Pprof.IsEnabled);
    out += ", host: ";
    text(c.Pprof.Host);
    out += ", port: " + std::to_string(c.Pprof.Port) + "}";
    out += ", httpOuter: ";
    http(c.HTTPOuter);
    out += ", httpInner: ";
    http(c.HTTPInner);
    out += ", grpcOuter: {publicHost: ";
    text(c.GRPCOuter.PublicHost);
    out += ", ";
    // The listener helper writes bare keys without braces, which lets a caller put its own keys
    // such as publicHost in the same mapping.
    listener(c.GRPCOuter);
    out += "}, grpcInner: {";
    listener(c.GRPCInner);
    const auto& g = c.CloudGateway;
    out += "}, cloudGateway: {host: ";
    text(g.Host);
    out += ", port: " + std::to_string(g.Port) + ", skipTlsVerify: ";
    boolean(g.SkipTLSVerify);
    out += ", tlsEnabled: ";
    boolean(g.TLSEnabled);
    out += ", caCertClientsGWFile: ";
    text(g.CaCertClientsGWFile);
    out += ", clientCertFile: ";
    text(g.ClientCertFile);
    out += ", clientKeyFile: ";
    text(g.ClientKeyFile);
    out += "}, allProxyGrpcOuterAddresses: ";
    // An unset list is written as the null "~" and a set but empty one as "[]", so the two states
    // stay distinct in the text that is later compared.
    if (!c.AllProxyGrpcOuterAddresses) {
      out += "~";
    } else {
      list(*c.AllProxyGrpcOuterAddresses, [&](const configs::ProxyGRPCOuterAddress& a) {
        out += "{host: ";
        text(a.Host);
        out += ", port: " + std::to_string(a.Port) + "}";
      });
    }
    // These helpers write their own leading comma and key, unlike the bare list calls around them.
    services("sfus", c.Sfus);
    services("audioHubs", c.AudioHubs);
    services("recorders", c.Recorders);
    services("recordConverters", c.RecordConverters);
    services("recordDeliverys", c.RecordDeliverys);
    services("kmsServices", c.KmsServices);
    out += ", turns: ";
    list(c.Turns, [&](const configs::TurnService& t) {
      out += "{";
      // Only the keys are written here, so that meta can join them before the mapping is closed.
      serviceKeys(t);
      out += ", meta: ";
      if (!t.Meta) {
        out += "~";
      } else {
        list(*t.Meta, [&](const turnserver::TurnServer& s) { turnServer(s); });
      }
      out += "}";
    });
    sipServices("sipservers", c.SIPServers);
    sipServices("siptranslators", c.SIPTranslators);
    sipServices("transcoderservers", c.TranscoderServers);
    out += "}\n";
    return out;
  }

 private:
  // A double-quoted scalar: the quote, the backslash and the ASCII control bytes escaped (each
  // \xNN stands for that very byte); every other byte as it is.
  void text(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    // The loop variable must be unsigned: as a signed char, a byte from 0x80 up would be negative,
    // pass the test for control bytes and be escaped. YAML reads \xNN as a code point, so such a
    // byte would come back as two bytes of UTF-8.
    for (unsigned char ch : s) {
      if (ch == '"' || ch == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(ch));
      } else if (ch < 0x20 || ch == 0x7f) {
        out += "\\x";
        // High half first, then low half: a line feed, 0x0a, becomes \x0a.
        out.push_back(kHex[ch >> 4]);
        out.push_back(kHex[ch & 0xF]);
      } else {
        out.push_back(static_cast<char>(ch));
      }
    }
    out.push_back('"');
  }
  void boolean(bool b) { out += b ? "true" : "false"; }
  // Puts the separator before each item except the first, so no trailing comma appears and an
  // empty vector gives "[]". The callback writes one item straight into the buffer.
  template <typename T, typename Item>
  void list(const std::vector<T>& items, Item&& item) {
    out += "[";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ", ";
      item(items[i]);
    }
    out += "]";
  }
  void texts(const std::optional<std::vector<std::string>>& items) {
    if (!items) {
      out += "~";
      return;
    }
    list(*items, [&](const std::string& s) { text(s); });
  }
  void http(const configs::HTTPConfig& c) {
    out += "{isEnabled: ";
    boolean(c.IsEnabled);
    out += ", protocol: ";
    text(c.Protocol);
    out += ", ";
    listener(c);
    out += "}";
  }
  // The keys every listener section has, gRPC and HTTP alike.
  template <typename Section>
  void listener(const Section& c) {
    out += "host: ";
    text(c.Host);
    out += ", port: " + std::to_string(c.Port) + ", tlsEnabled: ";
    boolean(c.TLSEnabled);
    out += ", caCertFile: ";
    text(c.CaCertFile);
    out += ", serverCertFile: ";
    text(c.ServerCertFile);
    out += ", serverKeyFile: ";
    text(c.ServerKeyFile);
  }
  void serviceKeys(const configs::Service& s) {
    out += "host: ";
    text(s.Host);
    out += ", commandGRPCPort: " + std::to_string(s.CommandGRPCPort) + ", healthCheck: {";
    // The connection type goes out as a plain, unquoted scalar. With an empty value nothing would
    // follow the colon, which YAML reads as null, so the key is left out and healthCheck holds
    // just the port.
    if (!s.HealthCheck.ConnectionType.Value.empty()) {
      out += "connectionType: " + s.HealthCheck.ConnectionType.Value + ", ";
    }
    out += "port: " + std::to_string(s.HealthCheck.Port) + "}";
  }
  void services(const char* key, const std::vector<configs::Service>& items) {
    out += std::string(", ") + key + ": ";
    list(items, [&](const configs::Service& s) {
      out += "{";
      serviceKeys(s);
      out += "}";
    });
  }
  void sipServices(const char* key, const std::vector<configs::SIPServerService>& items) {
    out += std::string(", ") + key + ": ";
    list(items, [&](const configs::SIPServerService& s) {
      out += "{";
      serviceKeys(s);
      // The keys here are in snake case, unlike those of the other sections; the spelling has to
      // match what the decoder looks up.
      out += ", meta: {is_outgoing_calls_enabled: ";
      boolean(s.Meta.IsOutgoingCallsEnabled);
      out += ", organizations: ";
      texts(s.Meta.Organizations);
      out += "}}";
    });
  }
  void turnServer(const turnserver::TurnServer& s) {
    out += "{addresses: ";
    text(s.Addresses);
    out += ", organization: ";
    text(s.Organization);
    out += ", authSecret: ";
    text(s.AuthSecret);
    out += ", isOnCloud: ";
    boolean(s.IsOnCloud);
    out += ", isTechnical: ";
    boolean(s.IsTechnical);
    out += ", isInnerUse: ";
    boolean(s.IsInnerUse);
    out += ", logicalDatacenter: ";
    text(s.LogicalDatacenter);
    out += ", onlyForIPMasks: ";
    texts(s.OnlyForIPMasks);
    out += "}";
  }

  // The text written so far, shared by the helpers; its content is valid YAML only once Encode has
  // closed the outer mapping.
  std::string out;
};

// A port variable's value as the overrides must take it: an optional sign and decimal digits in
// the signed 32-bit range. Written apart from the decoder's own parsing.
struct PortValue {
  enum { Valid, InvalidSyntax, OutOfRange } Kind;
  // Meaningful only when Kind is Valid; the two failure kinds leave it at 0.
  int64_t Value = 0;
};
// Accepts at most one leading sign and then digits only, without spaces. Leading zeros are fine:
// "007" gives 7 and "-12" gives -12.
PortValue expectedPort(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  // Catches the empty text as well as a lone "+" or "-", where no digit is left to read.
  if (i == text.size()) return {PortValue::InvalidSyntax};
  __int128 magnitude = 0;
  bool big = false;
  for (; i < text.size(); ++i) {
    // The scan goes on after the number has grown too big, because a bad character anywhere
    // outranks the range: "99999999999999x" is a syntax error, not out of range.
    if (text[i] < '0' || text[i] > '9') return {PortValue::InvalidSyntax};
    // Stops accumulating once the magnitude has passed 2^40, far outside 32 bits, so a digit
    // string of any length cannot overflow. For a run of nines this happens at the 13th digit.
    if (!big) magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > (__int128(1) << 40)) big = true;
  }
  // The sign is applied before the range test because the range is lopsided: "-2147483648" is
  // valid while "2147483648" is out of range.
  const __int128 value = negative ? -magnitude : magnitude;
  if (big || value < std::numeric_limits<int32_t>::min() ||
      value > std::numeric_limits<int32_t>::max()) {
    return {PortValue::OutOfRange};
  }
  return {PortValue::Valid, static_cast<int64_t>(value)};
}

// Applies the overrides to the caller's config and compares it with a snapshot taken before. The
// config stays overridden, and the later checks work on that result.
void checkEnvOverrides(Config& config, const std::map<std::string, std::string>& env) {
  const Config before = config;
  const Status s = configs::ApplyEnvOverrides(config, [&](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  });

  // Folds a missing variable and an empty one into the same empty string, as both are expected to
  // leave the field alone. The lookup passed to the overrides above still tells them apart.
  auto value = [&](const char* name) -> std::string {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  const std::string datacenter = value("LOGICAL_DATACENTER");
  FUZZ_CHECK(
      config.LogicalDatacenter == (datacenter.empty() ? before.LogicalDatacenter : datacenter),
      "LOGICAL_DATACENTER " + Printable(datacenter));

  // Holds references, so each row reads the live field and its snapshot. The row order matters:
  // the expected error text is built in it, and the message is compared as a whole.
  const struct {
    const char* name;
    const int64_t& now;
    const int64_t& was;
  } ports[] = {
      {"PPROF_PORT", config.Pprof.Port, before.Pprof.Port},
      {"HTTP_OUTER_PORT", config.HTTPOuter.Port, before.HTTPOuter.Port},
      {"HTTP_INNER_PORT", config.HTTPInner.Port, before.HTTPInner.Port},
      {"GRPC_OUTER_PORT", config.GRPCOuter.Port, before.GRPCOuter.Port},
      {"GRPC_INNER_PORT", config.GRPCInner.Port, before.GRPCInner.Port},
  };
  std::string wantError;
  for (const auto& p : ports) {
    const std::string v = value(p.name);
    if (v.empty()) {
      FUZZ_CHECK(p.now == p.was, std::string(p.name) + " unset changed the port");
      continue;
    }
    const PortValue want = expectedPort(v);
    if (want.Kind == PortValue::Valid) {
      FUZZ_CHECK(p.now == want.Value,
                 std::string(p.name) + " " + Printable(v) + " gave " + std::to_string(p.now));
      continue;
    }
    FUZZ_CHECK(p.now == p.was, std::string(p.name) + " " + Printable(v) + " changed the port");
    // Each rejected value adds one clause that starts with a space and ends with a semicolon.
    // PPROF_PORT=abc adds: parse error on field "Port" of type "int": parsing "abc": invalid
    // syntax;
    wantError += " parse error on field \"Port\" of type \"int\": parsing \"" + v + "\": " +
                 (want.Kind == PortValue::InvalidSyntax ? "invalid syntax" : "value out of range") +
                 ";";
  }
  if (wantError.empty()) {
    FUZZ_CHECK(s.ok(), "unexpected error " + Printable(s.message()));
  } else {
    // Drops the semicolon after the last clause, so semicolons only separate clauses in the
    // expected message.
    wantError.pop_back();
    FUZZ_CHECK(s.message() == "env:" + wantError,
               "error " + Printable(s.message()) + "\n  want env:" + Printable(wantError));
  }
}

void checkTurnDefaults(Config& config) {
  const Config before = config;
  configs::ApplyTurnDefaults(config);
  FUZZ_CHECK(config.Turns.size() == before.Turns.size(), "TURN entries added or removed");
  for (size_t i = 0; i < config.Turns.size(); ++i) {
    const auto& now = config.Turns[i].Meta;
    const auto& was = before.Turns[i].Meta;
    // Has to come before the inner loop, which dereferences the old list and indexes it with the
    // new list's positions.
    FUZZ_CHECK(now.has_value() == was.has_value() && (!now || now->size() == was->size()),
               "TURN meta list changed shape");
    if (!now) continue;
    for (size_t j = 0; j < now->size(); ++j) {
      // Starts from the old entry and fills only its two empty fields, so the comparison also
      // fails if a default overwrites a given value or touches another field. An empty default
      // leaves the field empty.
      turnserver::TurnServer want = (*was)[j];
      if (want.Organization.empty()) want.Organization = config.OrganizationID;
      if (want.LogicalDatacenter.empty()) want.LogicalDatacenter = config.LogicalDatacenter;
      FUZZ_CHECK((*now)[j] == want,
                 "TURN defaults of entry " + std::to_string(i) + "." + std::to_string(j));
    }
  }
}

}  // namespace
}  // namespace dmzproxy::fuzz

// Decodes the record, then applies overrides before TURN defaults, so an overridden datacenter is
// the one filled into TURN entries. The round trip comes last and covers the values both steps
// have set.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dmzproxy;
  using namespace dmzproxy::fuzz;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  // Without a NUL byte the position is npos, and the whole input is taken as YAML.
  const std::string_view yaml = input.substr(0, nul);
  std::map<std::string, std::string> env;
  if (nul != std::string_view::npos) {
    std::string_view rest = input.substr(nul + 1);
    while (!rest.empty()) {
      const std::string_view line = rest.substr(0, rest.find('\n'));
      // The minimum covers a last line without a line end. For "A=1\nB=2" the first pass removes 4
      // bytes; the second would also ask for 4, but only 3 remain.
      rest.remove_prefix(std::min(rest.size(), line.size() + 1));
      // Splits at the first equals sign, so "A=b=c" sets A to "b=c". A line without one is
      // skipped, and a repeated name keeps its last value.
      const size_t eq = line.find('=');
      if (eq != std::string_view::npos) {
        env[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
      }
    }
  }

  // The status is ignored on purpose: after a failed decode, whatever the record holds still goes
  // through the checks below.
  configs::Config config;
  (void)configs::DecodeConfigYAML(yaml, config);
  checkEnvOverrides(config, env);
  checkTurnDefaults(config);

  Encoder encoder;
  const std::string written = encoder.Encode(config);
  configs::Config again;
  const Status s = configs::DecodeConfigYAML(written, again);
  FUZZ_CHECK(s.ok(), "the written record does not decode: " + Printable(s.message()) +
                         "\n  written: " + Printable(written));
  // The records are compared through their written forms, so a difference shows only in fields
  // that the encoder writes. A field added to Config must be added there too.
  const std::string rewritten = encoder.Encode(again);
  FUZZ_CHECK(rewritten == written, "decodes differently:\n  written: " + Printable(written) +
                                       "\n  read:    " + Printable(rewritten));
  return 0;
}
