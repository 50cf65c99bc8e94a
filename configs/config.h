#pragma once

// Config: every setting of the proxy. Filled once at start from the YAML file, the environment
// and the TURN defaults; read-only afterwards, so any thread reads it without a lock.
// No defaults: an absent key keeps its field's zero value.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/utils/connectionType.h"
#include "turn_registrar/pkg/turnserver/turnServer.h"

namespace dmzproxy::configs {

struct LoggingConfig {
  int8_t Level = 0;
  bool WriteToFile = false;
  std::string LogsFilePath;
};

struct ReRegisterConfig {
  bool IsEnabled = false;
  int64_t Frequency = 0;  // ms
};

struct InnerHealthCheckerConfig {
  int64_t CheckPeriod = 0;  // ms
  uint32_t FaultLimit = 0;
  ReRegisterConfig ReRegister;
};

struct PprofConfig {
  bool IsEnabled = false;
  std::string Host;
  int64_t Port = 0;
};

struct HTTPConfig {
  bool IsEnabled = false;
  std::string Protocol;
  std::string Host;
  int64_t Port = 0;
  bool TLSEnabled = false;
  std::string CaCertFile;
  std::string ServerCertFile;
  std::string ServerKeyFile;
};

struct GRPCOuterConfig {
  std::string Host;
  std::string PublicHost;
  int64_t Port = 0;
  bool TLSEnabled = false;
  std::string CaCertFile;
  std::string ServerCertFile;
  std::string ServerKeyFile;
};

struct GRPCInnerConfig {
  std::string Host;
  int64_t Port = 0;
  bool TLSEnabled = false;
  std::string CaCertFile;
  std::string ServerCertFile;
  std::string ServerKeyFile;
};

struct CloudGatewayConfig {
  std::string Host;
  int64_t Port = 0;
  bool SkipTLSVerify = false;
  bool TLSEnabled = false;
  std::string CaCertClientsGWFile;
  std::string ClientCertFile;
  std::string ClientKeyFile;
};

struct ProxyGRPCOuterAddress {
  std::string Host;
  int64_t Port = 0;
  bool operator==(const ProxyGRPCOuterAddress&) const = default;
};

struct ServiceHealthCheck {
  utils::ConnectionType ConnectionType;
  int64_t Port = 0;
};

struct Service {
  std::string Host;
  int64_t CommandGRPCPort = 0;
  ServiceHealthCheck HealthCheck;
};

using TurnServers = std::vector<turnserver::TurnServer>;

struct TurnService : Service {
  // nullopt when "meta" is absent or null.
  std::optional<TurnServers> Meta;
};

struct SIPServiceMeta {
  bool IsOutgoingCallsEnabled = false;
  // nullopt when "organizations" is absent or null; an empty vector when given empty.
  std::optional<std::vector<std::string>> Organizations;
  bool operator==(const SIPServiceMeta&) const = default;
};

struct SIPServerService : Service {
  SIPServiceMeta Meta;
};
using SIPTranslatorService = SIPServerService;
using TranscoderService = SIPServerService;

struct Config {
  std::string ServiceNodeID;  // set by start-up, never from YAML
  std::string Mode;
  std::string LogicalDatacenter;
  LoggingConfig Logging;
  std::string OrganizationID;
  InnerHealthCheckerConfig InnerHealthChecker;
  PprofConfig Pprof;
  HTTPConfig HTTPOuter;
  HTTPConfig HTTPInner;
  GRPCOuterConfig GRPCOuter;
  GRPCInnerConfig GRPCInner;
  CloudGatewayConfig CloudGateway;
  // nullopt when absent or null (the fleet's digest tells null from []).
  std::optional<std::vector<ProxyGRPCOuterAddress>> AllProxyGrpcOuterAddresses;
  std::vector<Service> Sfus;
  std::vector<Service> AudioHubs;
  std::vector<Service> Recorders;
  std::vector<Service> RecordConverters;
  std::vector<Service> RecordDeliverys;
  std::vector<Service> KmsServices;
  std::vector<TurnService> Turns;
  std::vector<SIPServerService> SIPServers;
  std::vector<SIPTranslatorService> SIPTranslators;
  std::vector<TranscoderService> TranscoderServers;

  // True when Mode is "DEV" in any letter case.
  bool IsDevEnv() const;
};

}  // namespace dmzproxy::configs
