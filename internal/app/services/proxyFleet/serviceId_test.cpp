/*
 * Pins how a fleet record's identifier is built, from the text that is digested to the finished
 * string. DigestInput joins version, meta, address list and datacenter into one text;
 * MakeServiceID digests that text and puts host and port in front; Service::ID does both from the
 * record's current state. The expected strings are exact, so a changed key order, escape or null
 * makes a test fail. The last test covers dial addresses, which treat IPv6 hosts differently from
 * identifiers.
 */
#include "internal/app/services/proxyFleet/serviceId.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/app/services/proxyFleet/prober.h"
#include "internal/app/services/proxyFleet/service.h"

namespace dmzproxy::services {
namespace {

using configs::ProxyGRPCOuterAddress;
using configs::SIPServiceMeta;
using configs::TurnServers;
using turnserver::TurnServer;

TEST(ServiceIdTest, DigestInputs) {
  TurnServer turn;
  turn.Addresses = "turn:a&b";
  turn.AuthSecret = "s";
  turn.IsInnerUse = true;
  // Set but empty, so it encodes as []. The default TurnServer in the two-record case leaves it
  // unset and encodes as null.
  turn.OnlyForIPMasks = std::vector<std::string>{};
  const std::string turnJson =
      R"({"addresses":"turn:a\u0026b","organization":"","authSecret":"s","isOnCloud":false,)"
      R"("isTechnical":false,"isInnerUse":true,"logicalDatacenter":"","onlyForIPMasks":[]})";
  const std::string nullMasksJson =
      R"({"addresses":"","organization":"","authSecret":"","isOnCloud":false,)"
      R"("isTechnical":false,"isInnerUse":false,"logicalDatacenter":"","onlyForIPMasks":null})";
  // The quote and the < exercise JSON escaping, and -1 shows that a port is written without a
  // range check. The swapped copy proves that list order changes the input.
  const std::vector<ProxyGRPCOuterAddress> two = {{"10.0.0.1", 443}, {"p\"2<", -1}};
  const std::vector<ProxyGRPCOuterAddress> swapped = {two[1], two[0]};

  struct Case {
    const char* name;
    std::string version;
    Meta meta;
    ProxyAddresses addresses;
    std::string datacenter;
    std::string want;
  };
  // An std::monostate meta adds no text, while a missing TURN meta or address list adds null. So
  // version 1, no TURN meta, no addresses and dc give 1, null, null, dc, joined without
  // separators.
  const Case cases[] = {
      {"sfu, no address list", "5.1.0", std::monostate{}, std::nullopt, "dc-1", "5.1.0nulldc-1"},
      {"empty address list", "5.1.0", std::monostate{}, std::vector<ProxyGRPCOuterAddress>{},
       "dc-1", "5.1.0[]dc-1"},
      {"no version, nothing", "", std::monostate{}, std::nullopt, "", "null"},
      {"addresses in list order, escaped", "1", std::monostate{}, two, "",
       R"(1[{"Host":"10.0.0.1","Port":443},{"Host":"p\"2\u003c","Port":-1}])"},
      {"addresses swapped", "1", std::monostate{}, swapped, "",
       R"(1[{"Host":"p\"2\u003c","Port":-1},{"Host":"10.0.0.1","Port":443}])"},
      {"turn without meta", "1", std::optional<TurnServers>{}, std::nullopt, "dc", "1nullnulldc"},
      {"turn with empty meta", "1", std::optional<TurnServers>{TurnServers{}}, std::nullopt, "dc",
       "1[]nulldc"},
      {"turn with two records", "1", std::optional<TurnServers>{TurnServers{turn, TurnServer{}}},
       std::vector<ProxyGRPCOuterAddress>{}, "dc", "1[" + turnJson + "," + nullMasksJson + "][]dc"},
      {"sip without meta", "2", SIPServiceMeta{}, std::nullopt, "dc",
       R"(2{"IsOutgoingCallsEnabled":false,"Organizations":null}nulldc)"},
      {"sip with empty organisations", "2", SIPServiceMeta{false, std::vector<std::string>{}},
       std::nullopt, "", R"(2{"IsOutgoingCallsEnabled":false,"Organizations":[]}null)"},
      {"sip with organisations", "2", SIPServiceMeta{true, std::vector<std::string>{"a", "b&\n"}},
       std::nullopt, "",
       R"(2{"IsOutgoingCallsEnabled":true,"Organizations":["a","b\u0026\n"]}null)"},
      // The version and the datacenter are joined as they are, not as JSON.
      {"raw version and datacenter", "v\"<1", std::monostate{}, std::nullopt, "d&c",
       "v\"<1nulld&c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DigestInput(c.version, c.meta, c.addresses, c.datacenter), c.want);
  }
}

TEST(ServiceIdTest, IdentifierIsHostPortAndDigest) {
  // The third argument is the text to digest, here the one expected in the first case above.
  EXPECT_EQ(MakeServiceID("10.1.2.3", 80, "5.1.0nulldc-1").String(),
            "10.1.2.3:80_e716ae86494459f5f833a1a4842377d2");
  // An empty text still yields a full digest, and a negative port is printed as it is.
  EXPECT_EQ(MakeServiceID("h", -1, "").String(), "h:-1_d41d8cd98f00b204e9800998ecf8427e");
  // The identifier keeps the host as configured, brackets or not.
  EXPECT_EQ(MakeServiceID("::1", 80, "").String(), "::1:80_d41d8cd98f00b204e9800998ecf8427e");
}

TEST(ServiceIdTest, RecordIdentifierFollowsItsVersion) {
  // A non-null pointer to an unset list, which adds null to the digest input.
  auto noAddresses = std::make_shared<const ProxyAddresses>();
  HealthCheck check{utils::ConnectionType{"http"}, 80};
  Service sfu("10.1.2.3", 9000, ::dmz_receiver::Sfu, std::monostate{}, check, noAddresses, "dc-1");
  // No version is stored yet, so the input is just null and dc-1. The port is the health check's
  // 80, not the gRPC port 9000.
  EXPECT_EQ(sfu.ID(), MakeServiceID("10.1.2.3", 80, "nulldc-1"));
  // Storing a version changes what ID() returns, so a map key taken earlier no longer matches the
  // record.
  sfu.Version.Store("5.1.0");
  EXPECT_EQ(sfu.ID().String(), "10.1.2.3:80_e716ae86494459f5f833a1a4842377d2");

  // The gRPC port and the status take no part.
  Service other("10.1.2.3", 1, ::dmz_receiver::Recorder, std::monostate{}, check, noAddresses,
                "dc-1");
  // The versions must be equal for the comparison to hold. The two records also differ in service
  // type, which has no effect either.
  other.Version.Store("5.1.0");
  other.Status.Store(kStatusPassing);
  EXPECT_EQ(other.ID(), sfu.ID());

  // The address list is the configuration's own: null and [] give other identifiers.
  Service empty("10.1.2.3", 9000, ::dmz_receiver::Sfu, std::monostate{}, check,
                std::make_shared<const ProxyAddresses>(std::vector<ProxyGRPCOuterAddress>{}),
                "dc-1");
  // With the same version, only the list differs: 5.1.0[]dc-1 against 5.1.0nulldc-1.
  empty.Version.Store("5.1.0");
  EXPECT_NE(empty.ID(), sfu.ID());
}

TEST(ServiceIdTest, AddressesPutIPv6LiteralsInBrackets) {
  const struct {
    const char* host;
    int64_t port;
    const char* want;
  } cases[] = {
      {"10.1.2.3", 80, "10.1.2.3:80"}, {"media.local", 8080, "media.local:8080"},
      {"::1", 80, "[::1]:80"},         {"fe80::1%eth0", 1, "[fe80::1%eth0]:1"},
      {"[::1]", 80, "[::1]:80"},       {"", 0, ":0"},
  };
  // A host that already has brackets gets no second pair, and a zone such as %eth0 stays inside
  // them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.want);
  }
  Service v6("::1", 1, ::dmz_receiver::Sfu, std::monostate{},
             HealthCheck{utils::ConnectionType{"tcp"}, 7}, std::make_shared<const ProxyAddresses>(),
             "");
  // The port comes from the health check, 7, not from the gRPC port, 1.
  EXPECT_EQ(v6.HealthCheckAddr(), "[::1]:7");
}

}  // namespace
}  // namespace dmzproxy::services
