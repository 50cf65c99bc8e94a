#pragma once

// ForwardedService: one media-server service of the outer gateway, as data: its schema name,
// its logger, its fleet kind, its routing texts and the methods it leaves unforwarded. Every
// other method of the schema is forwarded: the call's identifier is read from the request's
// ProxyInfo (empty when absent), logged at Debug as "call <Method><LogKind> at <id>" (the
// identifier cut as logger::Cut does), routed
// through the fleet and the service's connection cache, and the received bytes are sent on
// unchanged at the same path with the caller's deadline and cancellation and none of its
// metadata; the media server's answer and status come back unchanged, its headers and trailers
// do not. Unforwarded methods answer Unimplemented "method M not implemented", log nothing and
// reach no server.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/proto/outer/connectionCache.h"
#include "internal/app/proto/outer/router.h"
#include "pkg/gateway/service.h"
#include "pkg/utils/status.h"
#include "tools/pkg/logger/logger.h"

namespace dmzproxy::outer {

struct ForwardedService {
  std::string_view FullName;    // "sfu.Sfu"
  std::string_view LoggerName;  // "grpc-outer-server"
  std::string_view LogKind;     // written after the method's name: "" or " SipTranslator"
  services::ServiceType Kind;   // the fleet's map it routes by
  RouteTexts Texts;
  std::vector<std::string> Unforwarded;
};

// The served service of `description`, logging on `logger`'s child of the description's name.
// Checked against the schema's descriptors. Errors: "unknown service S"; "service S has no method
// M" for an unforwarded name the schema lacks; "method M of service S: request type T has no
// ProxyInfo" for a forwarded method whose request cannot carry an identifier.
Result<gateway::Service> NewForwardedService(const ForwardedService& description,
                                             const logger::LoggerPtr& logger, FleetLookup lookup,
                                             std::shared_ptr<ConnectionCache> cache, DialFunc dial);

// The six services in registration order: SFU, audio hub, recorder, SIP server, transcoder,
// SIP translator.
ForwardedService SfuMethods();
ForwardedService AudiohubMethods();
ForwardedService RecorderMethods();
ForwardedService SipServerMethods();
ForwardedService TranscoderServerMethods();
ForwardedService SipTranslatorMethods();

}  // namespace dmzproxy::outer
