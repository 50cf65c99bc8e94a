/*
 * Loads a fleet from configured servers and checks its maps through the look-ups, the copies and
 * the log lines. Each test fills `config` and gives the prober its versions first, then calls Load
 * and only then reads `fleet`. The order matters because an identifier is derived from the version
 * as well as the configuration, and loading enters a record under its identifier. None of the
 * tests calls Run or a health check, so what they see is the state that loading leaves behind.
 */
#include "internal/app/services/proxyFleet/proxyFleet.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/app/services/proxyFleet/testFakes.h"

namespace dmzproxy::services {
namespace {

using fleettest::FleetFixture;
using Json = nlohmann::json;

class ProxyFleetTest : public FleetFixture {};

// Gives each of the ten kinds one server whose host number, 1 to 10, also makes its version, so a
// record that lands in the wrong map shows up by host, type and version.
TEST_F(ProxyFleetTest, LoadsEveryKindIntoItsOwnMap) {
  configs::SIPServerService sip;
  // The cast assigns only the configs::Service part of the entry, so the Meta member of the
  // derived type is left alone and is set separately.
  static_cast<configs::Service&>(sip) = Entry("10.0.1.7", 80, "http");
  sip.Meta = configs::SIPServiceMeta{true, std::vector<std::string>{"o"}};
  configs::TurnService turn;
  static_cast<configs::Service&>(turn) = Entry("10.0.1.6", 80, "tcp");
  turn.Meta = configs::TurnServers{turnserver::TurnServer{}};
  config.Sfus = {Entry("10.0.1.1", 80, "http")};
  config.AudioHubs = {Entry("10.0.1.2", 80, "http")};
  config.Recorders = {Entry("10.0.1.3", 80, "tcp")};
  config.RecordConverters = {Entry("10.0.1.4", 80, "")};
  config.RecordDeliverys = {Entry("10.0.1.5", 80, "http")};
  config.Turns = {turn};
  config.SIPServers = {sip};
  // Reuses the same object: only its base part changes, so the translator, and the transcoder
  // below, carry the meta set for the SIP server.
  static_cast<configs::Service&>(sip) = Entry("10.0.1.8", 80, "http");
  config.SIPTranslators = {sip};
  static_cast<configs::Service&>(sip) = Entry("10.0.1.9", 80, "http");
  config.TranscoderServers = {sip};
  config.KmsServices = {Entry("10.0.1.10", 80, "tcp")};
  for (int i = 1; i <= 10; ++i) {
    prober->SetVersion("10.0.1." + std::to_string(i) + ":80", "v" + std::to_string(i));
  }
  Load();

  using Getter = std::shared_ptr<Service> (ProxyFleet::*)(const ServiceID&) const;
  using Copier = ServiceMap (ProxyFleet::*)() const;
  // One row per kind pairs its look-up with its copy through member pointers, so a single loop can
  // test them all. A new kind needs a row here as well as an entry in the configuration above.
  const struct {
    const char* host;
    dmz_receiver::ServiceType type;
    Getter get;
    Copier copy;
  } kinds[] = {
      {"10.0.1.1", dmz_receiver::Sfu, &ProxyFleet::GetSfu, &ProxyFleet::SfusCopy},
      {"10.0.1.2", dmz_receiver::AudioHub, &ProxyFleet::GetAudioHub, &ProxyFleet::AudioHubsCopy},
      {"10.0.1.3", dmz_receiver::Recorder, &ProxyFleet::GetRecorder, &ProxyFleet::RecordersCopy},
      {"10.0.1.4", dmz_receiver::RecordConverter, &ProxyFleet::GetRecordConverter,
       &ProxyFleet::RecordConvertersCopy},
      {"10.0.1.5", dmz_receiver::RecordDelivery, &ProxyFleet::GetRecordDelivery,
       &ProxyFleet::RecordDeliverysCopy},
      {"10.0.1.6", dmz_receiver::Turn, &ProxyFleet::GetTurn, &ProxyFleet::TurnsCopy},
      {"10.0.1.7", dmz_receiver::SipServer, &ProxyFleet::GetSIPServer, &ProxyFleet::SIPServerCopy},
      {"10.0.1.8", dmz_receiver::SipTranslator, &ProxyFleet::GetSIPTranslator,
       &ProxyFleet::SIPTranslatorsCopy},
      {"10.0.1.9", dmz_receiver::SipTranscoder, &ProxyFleet::GetTranscoderServer,
       &ProxyFleet::TranscoderServersCopy},
      {"10.0.1.10", dmz_receiver::KmsService, &ProxyFleet::GetKmsService,
       &ProxyFleet::KmsServicesCopy},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.host);
    // The parentheses are needed because a call binds tighter than `.*`; `*fleet` is evaluated
    // first and gives the object that the member pointer is applied to.
    const ServiceMap map = (*fleet.*kind.copy)();
    // Fatal on failure, because the next line dereferences begin(), which is undefined for an
    // empty map.
    ASSERT_EQ(map.size(), 1u);
    const auto& [id, service] = *map.begin();
    EXPECT_EQ(service->Host, kind.host);
    EXPECT_EQ(service->ServiceType, kind.type);
    EXPECT_EQ(service->GRPCPort, 9000);
    EXPECT_EQ(service->Status.Load(), "critical");
    EXPECT_EQ(service->FaultCounter.load(), 0u);
    EXPECT_EQ(service->LastRegistrationAt.load(), Service::kNeverRegistered);
    EXPECT_EQ(service->LogicalDatacenter, "dc-1");
    // Every server is asked once at load, whatever its connection type.
    EXPECT_EQ(prober->InfoCalls(std::string(kind.host) + ":80"), 1);
    EXPECT_EQ(service->Version.Load(), "v" + std::string(kind.host).substr(7));
    EXPECT_EQ((*fleet.*kind.get)(id), service);
    // Another kind's look-up never finds it.
    for (const auto& other : kinds) {
      if (other.type != kind.type) {
        EXPECT_EQ((*fleet.*other.get)(id), nullptr);
      }
    }
    EXPECT_EQ(
        logs.With("added service " + ServiceTypeName(kind.type) + " id=" + id.String()).size(), 1u);
  }
  EXPECT_EQ(fleet->GetSfu(ServiceID()), nullptr);
  // The copied map is a temporary that ends with this statement. The pointer into Meta stays valid
  // because the fleet's own map still shares the record.
  const auto turnMeta =
      std::get_if<std::optional<configs::TurnServers>>(&fleet->TurnsCopy().begin()->second->Meta);
  // Two conditions: the variant holds the TURN alternative, and the list inside it was given
  // rather than null.
  ASSERT_TRUE(turnMeta && *turnMeta);
  EXPECT_EQ((*turnMeta)->size(), 1u);
  const auto sipMeta =
      std::get_if<configs::SIPServiceMeta>(&fleet->SIPServerCopy().begin()->second->Meta);
  ASSERT_TRUE(sipMeta);
  EXPECT_TRUE(sipMeta->IsOutgoingCallsEnabled);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(fleet->SfusCopy().begin()->second->Meta));
  const std::vector<Json> added =
      logs.With("added service Sfu id=" + fleet->SfusCopy().begin()->first.String());
  EXPECT_EQ(added[0]["logger"], "[ProxyFleet.addService]");
  EXPECT_EQ(added[0]["level"], "[INFO]");
}

// Servers are asked in parallel during a load, so answers may arrive in any order. Twenty rounds
// give a result that depended on arrival order a chance to show.
TEST_F(ProxyFleetTest, DuplicatesResolveToTheEntryConfiguredLast) {
  // Same host, health-check port and version: one identifier, whichever gRPC port.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The gRPC ports 1, 2 and 3 tell the entries apart without entering the identifier, so all
    // three compete for one key and port 3 must remain.
    config.Sfus = {Entry("10.0.2.1", 80, "http", 1), Entry("10.0.2.1", 80, "http", 2),
                   Entry("10.0.2.1", 80, "http", 3)};
    // An identifier does not name its kind, so only the separate maps keep this recorder from
    // competing with the SFUs.
    config.Recorders = {Entry("10.0.2.1", 80, "http", 4)};
    prober->SetVersion("10.0.2.1:80", "1");
    Load();
    const ServiceMap sfus = fleet->SfusCopy();
    ASSERT_EQ(sfus.size(), 1u);
    EXPECT_EQ(sfus.begin()->second->GRPCPort, 3);
    // The same server in another list is an entry of that kind.
    ASSERT_EQ(fleet->RecordersCopy().size(), 1u);
    EXPECT_EQ(fleet->RecordersCopy().begin()->second->GRPCPort, 4);
  }
  const std::string id = SfuID("10.0.2.1", 80, "1").String();
  const std::vector<Json> warnings = logs.With("duplicate service Sfu id=" + id +
                                               ": the entry configured last replaces the earlier");
  // The log is not emptied between rounds: 20 rounds with 2 replacements each make 40. The
  // recorder adds none, as it has no rival in its own map.
  ASSERT_EQ(warnings.size(), 40u);  // two replaced entries per round
  EXPECT_EQ(warnings[0]["level"], "[WARN]");
  EXPECT_EQ(warnings[0]["host"], "10.0.2.1");
  EXPECT_EQ(warnings[0]["health check port"], 80);
}

// Shows both sides of a copy: the map belongs to the caller, while the records in it are the
// fleet's own.
TEST_F(ProxyFleetTest, CopiesShareRecordsAndStayWhole) {
  config.Sfus = {Entry("10.0.3.1", 80, "http"), Entry("10.0.3.2", 80, "http")};
  prober->SetVersion("10.0.3.1:80", "1");
  prober->SetVersion("10.0.3.2:80", "1");
  Load();
  ServiceMap copy = fleet->SfusCopy();
  ASSERT_EQ(copy.size(), 2u);
  copy.clear();  // the copy is the caller's own
  ASSERT_EQ(fleet->SfusCopy().size(), 2u);
  const ServiceID id = SfuID("10.0.3.1", 80, "1");
  // Compares shared pointers, so it passes only when both lead to the same object; a record with
  // equal fields would fail.
  EXPECT_EQ(fleet->SfusCopy().at(id), fleet->GetSfu(id));
  // The live record: a status change shows through every holder.
  fleet->GetSfu(id)->Status.Store(kStatusPassing);
  EXPECT_EQ(fleet->SfusCopy().at(id)->Status.Load(), "passing");
}

}  // namespace
}  // namespace dmzproxy::services
