/*
 * Checks how a Config is built, from YAML text through the environment overrides to the TURN
 * defaults, and how the command line that names the file is parsed. Each stage is called directly
 * on its own Config and no test runs them chained, so a failure points at one stage. Decoding gets
 * one large valid document for the field mapping and many small broken ones for what survives an
 * error. The broken documents go through a shared runner that matches part of the error text and
 * then inspects the partly filled record. The environment is a map passed in as a lookup, while
 * the file tests touch the real file system.
 */
#include "configs/loadConfig.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace dmzproxy::configs {
namespace {

// Feeds the field mapping test below. Decoding ignores unknown keys, so a mistyped key here gives
// no error and shows only as a wrong value in an assertion. A new config key needs both an entry
// here and a check there. The text mixes block and flow style, so both ways of writing a mapping
// are decoded.
constexpr char kFullConfig[] = R"(
mode: Dev
logicalDatacenter: dc-1
logging:
  level: -1
  writeToFile: true
  logsFilePath: /var/log/dmz/proxy.log
organizationID: org-7
innerHealthChecker:
  checkPeriod: 1500
  faultLimit: 3
  reRegister:
    isEnabled: true
    frequency: 60000
pprof: {isEnabled: true, host: 127.0.0.1, port: 6060}
httpOuter: {isEnabled: true, protocol: http, host: 0.0.0.0, port: 8080, tlsEnabled: false}
httpInner:
  isEnabled: true
  protocol: https
  host: 10.0.0.1
  port: 8443
  tlsEnabled: true
  caCertFile: ca.pem
  serverCertFile: cert.pem
  serverKeyFile: key.pem
grpcOuter: {host: 0.0.0.0, publicHost: proxy.example, port: 50051, tlsEnabled: true,
            caCertFile: oca, serverCertFile: ocert, serverKeyFile: okey}
grpcInner: {host: 127.0.0.1, port: 50052}
cloudGateway:
  host: gw.example
  port: 443
  skipTlsVerify: true
  tlsEnabled: true
  caCertClientsGWFile: gwca
  clientCertFile: gwcert
  clientKeyFile: gwkey
allProxyGrpcOuterAddresses:
  - {host: p1, port: 1}
  - {host: p2, port: 2}
sfus:
  - host: sfu-1
    commandGRPCPort: 9000
    healthCheck: {connectionType: http, port: 9001}
audioHubs: [{host: ah, healthCheck: {connectionType: tcp, port: 1}}]
recorders: [{host: rec}]
recordConverters: [{host: conv}]
recordDeliverys: [{host: del}]
kmsServices: [{host: kms}]
turns:
  - host: turn-1
    commandGRPCPort: 3478
    healthCheck: {connectionType: tcp, port: 3478}
    meta:
      - addresses: "turn:1.2.3.4"
        organization: own-org
        authSecret: s
        isOnCloud: true
        isTechnical: true
        isInnerUse: false
        logicalDatacenter: own-dc
        onlyForIPMasks: [10.0.0.0/8]
      - addresses: "turn:5.6.7.8"
        onlyForIPMasks: []
sipservers:
  - host: sip-1
    commandGRPCPort: 5060
    healthCheck: {connectionType: tcp, port: 5061}
    meta: {is_outgoing_calls_enabled: true, organizations: [a, b]}
siptranslators: [{host: tr}]
transcoderservers: [{host: tc, meta: {organizations: []}}]
)";

// The ASSERT lines guard the dereferences after them: they leave the test when an optional is
// unset or a list has the wrong size. Where `.at(0)` is used without a guard, an empty list throws
// instead of being read out of range.
TEST(DecodeConfigTest, EveryKeyReachesItsField) {
  Config c;
  ASSERT_TRUE(DecodeConfigYAML(kFullConfig, c).ok());
  EXPECT_EQ(c.Mode, "Dev");
  EXPECT_TRUE(c.IsDevEnv());
  EXPECT_EQ(c.LogicalDatacenter, "dc-1");
  EXPECT_EQ(c.Logging.Level, -1);
  EXPECT_TRUE(c.Logging.WriteToFile);
  EXPECT_EQ(c.Logging.LogsFilePath, "/var/log/dmz/proxy.log");
  EXPECT_EQ(c.OrganizationID, "org-7");
  EXPECT_EQ(c.InnerHealthChecker.CheckPeriod, 1500);
  EXPECT_EQ(c.InnerHealthChecker.FaultLimit, 3u);
  EXPECT_TRUE(c.InnerHealthChecker.ReRegister.IsEnabled);
  EXPECT_EQ(c.InnerHealthChecker.ReRegister.Frequency, 60000);
  EXPECT_TRUE(c.Pprof.IsEnabled);
  EXPECT_EQ(c.Pprof.Host, "127.0.0.1");
  EXPECT_EQ(c.Pprof.Port, 6060);
  EXPECT_EQ(c.HTTPOuter.Port, 8080);
  EXPECT_EQ(c.HTTPInner.Protocol, "https");
  EXPECT_TRUE(c.HTTPInner.TLSEnabled);
  EXPECT_EQ(c.HTTPInner.CaCertFile, "ca.pem");
  EXPECT_EQ(c.HTTPInner.ServerCertFile, "cert.pem");
  EXPECT_EQ(c.HTTPInner.ServerKeyFile, "key.pem");
  EXPECT_EQ(c.GRPCOuter.PublicHost, "proxy.example");
  EXPECT_EQ(c.GRPCOuter.Port, 50051);
  EXPECT_TRUE(c.GRPCOuter.TLSEnabled);
  EXPECT_EQ(c.GRPCOuter.ServerKeyFile, "okey");
  EXPECT_EQ(c.GRPCInner.Host, "127.0.0.1");
  EXPECT_EQ(c.GRPCInner.Port, 50052);
  EXPECT_EQ(c.CloudGateway.Host, "gw.example");
  EXPECT_EQ(c.CloudGateway.Port, 443);
  EXPECT_TRUE(c.CloudGateway.SkipTLSVerify);
  EXPECT_EQ(c.CloudGateway.CaCertClientsGWFile, "gwca");
  EXPECT_EQ(c.CloudGateway.ClientKeyFile, "gwkey");
  // This list is optional in the record, so it must be known to be present before it is
  // dereferenced below.
  ASSERT_TRUE(c.AllProxyGrpcOuterAddresses.has_value());
  EXPECT_EQ(*c.AllProxyGrpcOuterAddresses,
            (std::vector<ProxyGRPCOuterAddress>{{"p1", 1}, {"p2", 2}}));
  ASSERT_EQ(c.Sfus.size(), 1u);
  EXPECT_EQ(c.Sfus[0].Host, "sfu-1");
  EXPECT_EQ(c.Sfus[0].CommandGRPCPort, 9000);
  EXPECT_EQ(c.Sfus[0].HealthCheck.ConnectionType.Value, "http");
  EXPECT_EQ(c.Sfus[0].HealthCheck.Port, 9001);
  EXPECT_EQ(c.AudioHubs.at(0).HealthCheck.ConnectionType.Value, "tcp");
  EXPECT_EQ(c.Recorders.at(0).Host, "rec");
  EXPECT_EQ(c.RecordConverters.at(0).Host, "conv");
  EXPECT_EQ(c.RecordDeliverys.at(0).Host, "del");
  EXPECT_EQ(c.KmsServices.at(0).Host, "kms");
  ASSERT_EQ(c.Turns.size(), 1u);
  ASSERT_TRUE(c.Turns[0].Meta.has_value());
  ASSERT_EQ(c.Turns[0].Meta->size(), 2u);
  const auto& t = (*c.Turns[0].Meta)[0];
  // Compares the whole record, with the expected values given by position. Reordering the members
  // of TurnServer means reordering this list as well.
  EXPECT_EQ(t, (turnserver::TurnServer{"turn:1.2.3.4", "own-org", "s", true, true, false, "own-dc",
                                       std::vector<std::string>{"10.0.0.0/8"}}));
  EXPECT_EQ((*c.Turns[0].Meta)[1].OnlyForIPMasks, std::vector<std::string>{});
  ASSERT_EQ(c.SIPServers.size(), 1u);
  EXPECT_EQ(c.SIPServers[0].Host, "sip-1");
  EXPECT_EQ(c.SIPServers[0].HealthCheck.Port, 5061);
  EXPECT_EQ(c.SIPServers[0].Meta, (SIPServiceMeta{true, std::vector<std::string>{"a", "b"}}));
  // The translator has no `meta` key, so its Meta must equal a default-built one. The transcoder
  // below does have `meta`, with an organization list written as empty.
  EXPECT_EQ(c.SIPTranslators.at(0).Meta, SIPServiceMeta{});
  EXPECT_EQ(c.TranscoderServers.at(0).Meta.Organizations, std::vector<std::string>{});
}

// Optional fields have three inputs to keep apart: a missing key and a null (`~`) both leave the
// optional unset, while `[]` sets it to a list with no elements.
TEST(DecodeConfigTest, AbsentAndNullTellApartFromEmpty) {
  Config c;
  ASSERT_TRUE(DecodeConfigYAML("allProxyGrpcOuterAddresses: ~\n"
                               "turns: [{host: t}, {host: u, meta: []}]\n"
                               "sfus: [null, {host: s, healthCheck: {connectionType: null}}]\n",
                               c)
                  .ok());
  EXPECT_FALSE(c.AllProxyGrpcOuterAddresses.has_value());
  EXPECT_FALSE(c.Turns.at(0).Meta.has_value());
  EXPECT_TRUE(c.Turns.at(1).Meta.has_value());
  ASSERT_EQ(c.Sfus.size(), 1u);  // a null item gives no record
  // A null connection type leaves the value empty and is not reported as an unknown type, although
  // an empty value is neither "http" nor "tcp".
  EXPECT_EQ(c.Sfus[0].HealthCheck.ConnectionType.Value, "");

  // A second Config is used because `c` already holds decoded values, which would hide whether an
  // empty document changes anything.
  Config empty;
  EXPECT_TRUE(DecodeConfigYAML("", empty).ok());
  EXPECT_TRUE(DecodeConfigYAML("# only a comment\n", empty).ok());
  EXPECT_EQ(empty.Mode, "");
}

// A document that does not decode whole: its error names `errorHas`, and `check` sees what
// decoded all the same.
struct DecodeErrorCase {
  const char* name;
  const char* yaml;
  // Matched anywhere in the message, so a case can pin one error out of several. Cases that care
  // about position include the line number in the text.
  const char* errorHas;
  // Runs even when the error text did not match, since that check is not fatal, but it is not
  // reached when decoding unexpectedly succeeds.
  std::function<void(const Config&)> check;
};

// Taking the array by reference lets N be deduced from the case list. The function must return
// void because ASSERT_FALSE returns from it; a document that wrongly decodes therefore also ends
// the remaining cases.
template <size_t N>
void ExpectDecodeErrors(const DecodeErrorCase (&cases)[N]) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new record for each case, so a value seen by `check` can only come from that case's
    // document.
    Config c;
    Status s = DecodeConfigYAML(tc.yaml, c);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.message().find(tc.errorHas), std::string::npos) << s.message();
    tc.check(c);
  }
}

TEST(DecodeConfigTest, Errors) {
  // Line numbers in the expected texts count from 1. The level 300 is refused because int8 ends at
  // 127. In the fraction case `1.` is still a float, but `1e` has no exponent digits and so is
  // reported as a string; that case also pins how several errors are joined, each on its own line
  // with two spaces in front.
  const DecodeErrorCase cases[] = {
      {"wrong type is reported, the rest still decoded",
       "mode: DEV\ngrpcOuter: {port: abc, host: h}\norganizationID: o\n",
       "line 2: cannot unmarshal !!str `abc` into int64",
       [](const Config& c) {
         // The bad port is skipped alone: `host`, which follows it in the same mapping, and the
         // key on the next line are both still decoded.
         EXPECT_EQ(c.Mode, "DEV");
         EXPECT_EQ(c.GRPCOuter.Host, "h");
         EXPECT_EQ(c.GRPCOuter.Port, 0);
         EXPECT_EQ(c.OrganizationID, "o");
       }},
      {"every wrong type is listed",
       "logging: {level: 300}\npprof: {isEnabled: maybe}\nsfus: {host: x}\n",
       "line 1: cannot unmarshal !!int `300` into int8",
       [](const Config& c) { EXPECT_TRUE(c.Sfus.empty()); }},
      {"quoted number is text", "pprof: {port: \"80\"}\n", "cannot unmarshal !!str `80` into int64",
       [](const Config& c) { EXPECT_EQ(c.Pprof.Port, 0); }},
      {"fraction", "pprof: {port: -.5e+3}\nhttpOuter: {port: 1.}\ngrpcOuter: {port: 1e}\n",
       "line 1: cannot unmarshal !!float `-.5e+3` into int64\n"
       "  line 2: cannot unmarshal !!float `1.` into int64\n"
       "  line 3: cannot unmarshal !!str `1e` into int64",
       [](const Config& c) { EXPECT_EQ(c.Pprof.Port, 0); }},
      {"negative into unsigned", "innerHealthChecker: {faultLimit: -1, checkPeriod: 5}\n",
       "into uint32", [](const Config& c) { EXPECT_EQ(c.InnerHealthChecker.CheckPeriod, 5); }},
      {"key given twice", "mode: a\norganizationID: o\nmode: b\n",
       "line 3: mapping key \"mode\" already defined at line 1",
       [](const Config& c) { EXPECT_EQ(c.Mode, ""); }},
      {"key given twice in a nested mapping leaves the rest",
       "mode: m\npprof: {port: 1, port: 2}\n", "mapping key \"port\" already defined",
       [](const Config& c) {
         // Only the mapping that holds the repeated key is skipped, so `mode` outside it survives.
         // Neither 1 nor 2 is taken as the port, which stays 0. When the repeated key is at the
         // top level, as in the case before, it is the top-level mapping that is skipped and
         // `mode` stays empty.
         EXPECT_EQ(c.Mode, "m");
         EXPECT_EQ(c.Pprof.Port, 0);
       }},
      {"syntax error leaves the record empty", "mode: DEV\nsfus: [a, b\n", "yaml: line",
       [](const Config& c) { EXPECT_EQ(c.Mode, ""); }},
      {"bad connection type stops decoding there",
       "mode: DEV\nsfus:\n  - host: a\n    healthCheck: {connectionType: HTTP}\n"
       "organizationID: late\n",
       "unknown connection type: HTTP",
       [](const Config& c) {
         // Unlike a wrong type, this error ends decoding: `mode` stands before it and is kept,
         // `organizationID` stands after it and is never reached. The entry is dropped although
         // its host had a valid value.
         EXPECT_EQ(c.Mode, "DEV");
         EXPECT_EQ(c.OrganizationID, "");
         EXPECT_TRUE(c.Sfus.empty());
       }},
      {"connection type that is not text",
       "sfus: [{healthCheck: {connectionType: [http]}}]\nmode: x\n",
       "cannot unmarshal !!seq into string", [](const Config& c) { EXPECT_EQ(c.Mode, "x"); }},
  };
  ExpectDecodeErrors(cases);
}

// An item is dropped whole when it does not decode; a field that does not decode leaves its item.
TEST(DecodeConfigTest, ListItemsThatDoNotDecodeAreDropped) {
  // The deciding point is where the fault sits. A repeated key directly in a list item removes the
  // item, while one inside a field's own mapping costs only that field, as the last case shows.
  const DecodeErrorCase cases[] = {
      {"TURN meta entry with a key twice",
       "turns:\n  - host: t\n    meta:\n      - {addresses: a, addresses: b}\n"
       "      - {addresses: c}\n",
       "mapping key \"addresses\" already defined",
       [](const Config& c) {
         ASSERT_EQ(c.Turns.size(), 1u);
         // An ASSERT inside a check leaves only the lambda, so the runner goes on with the next
         // case.
         ASSERT_EQ(c.Turns[0].Meta->size(), 1u);
         // The surviving item moves up to index 0, so positions in the decoded list need not match
         // positions in the document.
         EXPECT_EQ((*c.Turns[0].Meta)[0].Addresses, "c");
       }},
      {"service with a key twice", "sfus: [{host: a, host: b}, {host: c}]\n",
       "line 1: mapping key \"host\" already defined at line 1",
       [](const Config& c) {
         ASSERT_EQ(c.Sfus.size(), 1u);
         EXPECT_EQ(c.Sfus[0].Host, "c");
       }},
      {"TURN, SIP and address entries with a key twice",
       "turns: [{host: a, host: b}]\nsiptranslators: [{meta: {}, meta: {}}]\n"
       "allProxyGrpcOuterAddresses: [{port: 1, port: 2}, {host: p}]\n",
       "mapping key \"meta\" already defined",
       [](const Config& c) {
         EXPECT_TRUE(c.Turns.empty());
         EXPECT_TRUE(c.SIPTranslators.empty());
         // The second address gives no port, so it is kept with port 0. A missing key is no error;
         // only the entry with the repeated key is gone.
         EXPECT_EQ(*c.AllProxyGrpcOuterAddresses, (std::vector<ProxyGRPCOuterAddress>{{"p", 0}}));
       }},
      {"items that are no mapping", "kmsServices: [k, [x], {host: c}]\nturns: [{meta: [m]}]\n",
       "cannot unmarshal !!str `k` into configs.Service",
       [](const Config& c) {
         // Both the plain text `k` and the list `[x]` are dropped, which leaves the one real
         // mapping.
         ASSERT_EQ(c.KmsServices.size(), 1u);
         EXPECT_EQ(c.KmsServices[0].Host, "c");
         // The only meta item is dropped, but the key was given as a list, so the optional is set
         // and empty rather than unset.
         EXPECT_EQ(c.Turns.at(0).Meta, std::optional<TurnServers>(TurnServers{}));
       }},
      {"text items that are no text", "sipservers: [{meta: {organizations: [a, [b], ~, c]}}]\n",
       "cannot unmarshal !!seq into string",
       [](const Config& c) {
         // Four items give three: the nested list `[b]` is dropped, while the null becomes an
         // empty string. This differs from lists of records, where a null item gives no element.
         EXPECT_EQ(c.SIPServers.at(0).Meta.Organizations, (std::vector<std::string>{"a", "", "c"}));
       }},
      {"a field with a key twice keeps its item",
       "sfus: [{host: a, healthCheck: {port: 1, port: 2}}]\n", "mapping key \"port\" already",
       [](const Config& c) {
         ASSERT_EQ(c.Sfus.size(), 1u);
         EXPECT_EQ(c.Sfus[0].Host, "a");
         EXPECT_EQ(c.Sfus[0].HealthCheck.Port, 0);
       }},
  };
  ExpectDecodeErrors(cases);
}

// A long number where a number does not fit is reported like a short one, whatever its length.
TEST(DecodeConfigTest, LongScalarOfTheWrongType) {
  // The scalar is 300002 characters long and must still be recognised as a float and reported, not
  // exhaust the stack or fail in another way.
  const std::string fraction = "1." + std::string(300000, '1');
  Config c;
  Status s = DecodeConfigYAML("pprof: {port: " + fraction + "}\nmode: m\n", c);
  // `rfind` with position 0 tests for a prefix, giving 0 on a match and npos otherwise. How much
  // of the long number the message repeats is left open.
  EXPECT_EQ(
      s.message().rfind("yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `1.111", 0),
      0u);
  EXPECT_EQ(c.Mode, "m");
}

TEST(DecodeConfigTest, ConnectionTypeKeepsTheSharedError) {
  Config c;
  Status s = DecodeConfigYAML("sfus: [{healthCheck: {connectionType: udp}}]\n", c);
  EXPECT_EQ(s.message(), "unknown connection type: udp");
  // The status must still compare equal to the shared error, so callers can test for it without
  // matching text. The exact message above also shows that no YAML prefix is added.
  EXPECT_TRUE(s.Is(utils::kUnknownConnectionType));
}

// 0x1F is 1*16 + 15 = 31, and `+8_080` loses its sign and underscore to give 8080. An unquoted 123
// is accepted for a text field as "123", whereas a quoted number is refused for a numeric field in
// the error cases above.
TEST(DecodeConfigTest, ScalarForms) {
  Config c;
  ASSERT_TRUE(DecodeConfigYAML("pprof: {isEnabled: yes, port: 0x1F}\nhttpOuter: {port: +8_080, "
                               "isEnabled: True}\nmode: 123\nlogicalDatacenter: 'quoted'\n",
                               c)
                  .ok());
  EXPECT_TRUE(c.Pprof.IsEnabled);
  EXPECT_EQ(c.Pprof.Port, 31);
  EXPECT_EQ(c.HTTPOuter.Port, 8080);
  EXPECT_TRUE(c.HTTPOuter.IsEnabled);
  EXPECT_EQ(c.Mode, "123");
  EXPECT_EQ(c.LogicalDatacenter, "quoted");
}

TEST(ConfigTest, IsDevEnv) {
  // Letter case does not matter, but the whole word must match: "development" begins with "dev"
  // and is still not a dev environment.
  for (const auto& [mode, want] : std::map<std::string, bool>{{"DEV", true},
                                                              {"dev", true},
                                                              {"Dev", true},
                                                              {"development", false},
                                                              {"", false},
                                                              {"PROD", false}}) {
    Config c;
    c.Mode = mode;
    EXPECT_EQ(c.IsDevEnv(), want) << mode;
  }
}

TEST(EnvOverridesTest, Table) {
  // In the last case the HTTP outer error comes before the gRPC inner one, although the map sorts
  // them the other way, so the order comes from ApplyEnvOverrides. The gRPC outer port is still
  // applied despite both failures. 3000000000 is out of range because a signed 32-bit number ends
  // at 2147483647, and " 1" fails because spaces are not trimmed.
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::string wantError;  // empty: success
    int64_t wantPprof, wantOuterGRPC;
    std::string wantDatacenter;
  } cases[] = {
      {"nothing set", {}, "", 1, 2, "yaml-dc"},
      {"empty values change nothing",
       {{"PPROF_PORT", ""}, {"LOGICAL_DATACENTER", ""}},
       "",
       1,
       2,
       "yaml-dc"},
      {"all six",
       {{"LOGICAL_DATACENTER", "env-dc"},
        {"PPROF_PORT", "7"},
        {"HTTP_OUTER_PORT", "8"},
        {"HTTP_INNER_PORT", "9"},
        {"GRPC_OUTER_PORT", "-10"},
        {"GRPC_INNER_PORT", "+11"}},
       "",
       7,
       -10,
       "env-dc"},
      {"invalid syntax",
       {{"PPROF_PORT", "80a"}},
       "env: parse error on field \"Port\" of type \"int\": parsing \"80a\": invalid syntax",
       1,
       2,
       "yaml-dc"},
      {"out of range",
       {{"PPROF_PORT", "3000000000"}},
       "env: parse error on field \"Port\" of type \"int\": parsing \"3000000000\": value out of "
       "range",
       1,
       2,
       "yaml-dc"},
      {"two failures in declaration order, the rest applied",
       {{"GRPC_INNER_PORT", "x"}, {"HTTP_OUTER_PORT", " 1"}, {"GRPC_OUTER_PORT", "5"}},
       "env: parse error on field \"Port\" of type \"int\": parsing \" 1\": invalid syntax; "
       "parse error on field \"Port\" of type \"int\": parsing \"x\": invalid syntax",
       1,
       5,
       "yaml-dc"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c;
    // The starting values are distinct and not zero, so a field left alone can be told from one
    // overwritten with 0 or with another field's value. Cases that expect 1, 2 and "yaml-dc"
    // expect no change.
    c.Pprof.Port = 1;
    c.GRPCOuter.Port = 2;
    c.LogicalDatacenter = "yaml-dc";
    // Stands in for the process environment, so the test neither depends on nor alters real
    // variables. The return type is spelled out because the two returns have different types and
    // could not be deduced.
    Status s = ApplyEnvOverrides(c, [&](const char* name) -> std::optional<std::string> {
      auto it = tc.env.find(name);
      if (it == tc.env.end()) return std::nullopt;
      return it->second;
    });
    // A successful status has an empty message, so this one comparison covers both success and
    // failure.
    EXPECT_EQ(s.message(), tc.wantError);
    EXPECT_EQ(c.Pprof.Port, tc.wantPprof);
    EXPECT_EQ(c.GRPCOuter.Port, tc.wantOuterGRPC);
    EXPECT_EQ(c.LogicalDatacenter, tc.wantDatacenter);
  }
}

TEST(TurnDefaultsTest, FillsOnlyEmptyValues) {
  Config c;
  // Each meta entry sets one of the two fields and lacks the other, so each field is tested both
  // as filled in and as left alone.
  ASSERT_TRUE(DecodeConfigYAML("organizationID: top-org\nlogicalDatacenter: top-dc\nturns:\n"
                               "  - meta: [{organization: own}, {logicalDatacenter: own-dc}]\n"
                               "  - host: no-meta\n",
                               c)
                  .ok());
  // Must follow decoding, because the defaults are copied from the top-level values as they stand
  // at this moment.
  ApplyTurnDefaults(c);
  const auto& meta = *c.Turns[0].Meta;
  EXPECT_EQ(meta[0].Organization, "own");
  EXPECT_EQ(meta[0].LogicalDatacenter, "top-dc");
  EXPECT_EQ(meta[1].Organization, "top-org");
  EXPECT_EQ(meta[1].LogicalDatacenter, "own-dc");
  // An entry without `meta` does not gain one just to hold defaults.
  EXPECT_FALSE(c.Turns[1].Meta.has_value());
}

TEST(LoadConfigFileTest, MessagesForUnreadableAndUndecodableFiles) {
  Config c;
  Status missing = LoadConfigFile("/nonexistent/dir/config.yaml", c);
  EXPECT_EQ(missing.message(), "open /nonexistent/dir/config.yaml: No such file or directory");

  // A directory opens but does not read; it is reported as a file that does not read.
  const std::string dir = testing::TempDir();
  // Marks the record, so the check after the failed read can show that it was not touched.
  c.Mode = "kept";
  Status directory = LoadConfigFile(dir, c);
  EXPECT_EQ(directory.message(), "read " + dir + ": Is a directory");
  EXPECT_EQ(c.Mode, "kept");

  const auto path = std::filesystem::temp_directory_path() / "loadConfig_test.yaml";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded. The unclosed bracket makes the text a syntax error.
  std::ofstream(path) << "mode: [x\n";
  Status bad = LoadConfigFile(path, c);
  // Only the start is compared, up to the word before the line number. The check is not fatal, so
  // the temporary file is removed below even when it fails.
  EXPECT_EQ(bad.message().rfind("unable to decode into config struct, yaml: line", 0), 0u)
      << bad.message();
  std::filesystem::remove(path);
}

TEST(CommandLineTest, Table) {
  using A = CommandLine::Action;
  const struct {
    std::vector<const char*> args;
    A want;
    std::string path;
    // Compared as a prefix; an empty string matches any message, so the Run cases put no condition
    // on it.
    std::string messageStart;
  } cases[] = {
      {{}, A::Run, "", ""},
      {{"-config", "a.yaml"}, A::Run, "a.yaml", ""},
      {{"-config=b.yaml"}, A::Run, "b.yaml", ""},
      {{"--config", "c.yaml"}, A::Run, "c.yaml", ""},
      {{"--config=d.yaml", "extra", "-bogus"}, A::Run, "d.yaml", ""},
      {{"-config", "e.yaml", "--", "-x"}, A::Run, "e.yaml", ""},
      {{"-h"}, A::ExitOk, "", "Usage of prog:\n  -config string\n"},
      {{"-help"}, A::ExitOk, "", "Usage of prog:"},
      {{"-x"}, A::ExitUsage, "", "flag provided but not defined: -x\nUsage of prog:"},
      {{"-config"}, A::ExitUsage, "", "flag needs an argument: -config\n"},
  };
  for (const auto& tc : cases) {
    // The program name takes the first place, as in a real argv, and returns in the usage text as
    // "Usage of prog:".
    std::vector<const char*> argv = {"prog"};
    argv.insert(argv.end(), tc.args.begin(), tc.args.end());
    SCOPED_TRACE(testing::PrintToString(tc.args));
    // The array holds exactly argc pointers with no null after them, so the parser has to stop by
    // count. This matters for a lone `-config`, which has no next argument to read.
    CommandLine cl = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(cl.What, tc.want);
    EXPECT_EQ(cl.ConfigPath, tc.path);
    EXPECT_EQ(cl.Message.rfind(tc.messageStart, 0), 0u) << cl.Message;
    // Both exit actions must carry the option's description, so the message for a missing argument
    // has to include the usage text too, although its expected start ends before it.
    if (tc.want != A::Run) {
      EXPECT_NE(cl.Message.find("conf yaml for use"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace dmzproxy::configs
