#pragma once

// CloudService: one cloud service of the inner gateway, as data: its schema name, its logger's
// name, the methods it forwards and the ones it leaves unforwarded. Together the two lists name
// every method of the schema exactly once; NewCloudService checks that against the descriptors,
// so a schema that gains, loses or renames a method fails at start-up instead of answering
// silently.
//
// A forwarded call sends the received bytes unchanged (or, for a method with an Edit, the
// decoded request as the edit left it) at the same path on the service's cloud connection, with
// the caller's deadline, cancellation and propagated metadata, and returns the cloud's bytes and
// status unchanged, details included; an OK answer that does not decode as the method's response
// type, or has no message, fails the call with Internal as a typed client's call would (see
// gateway::Answer::Forward). After the cloud has answered it writes one Info line:
//   [<Method>] proxy call result: <response text>, err: <error text>
// where the response text is the one-line text form without the method's LeftOut fields and
// without any credential field ("<nil>" when the call failed), and the error text is "<nil>" or
// "rpc error: code = <Name> desc = <message>". An unforwarded method answers Unimplemented
// "method M not implemented", reaches no cloud and logs nothing.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/gateway/channelPool.h"
#include "pkg/gateway/service.h"
#include "pkg/utils/status.h"
#include "tools/pkg/logger/logger.h"

namespace google::protobuf {
class Message;
}

namespace dmzproxy::inner {

// Changes a decoded request before it is sent on. Runs on the call's thread; never blocks.
using RequestEdit = std::function<void(google::protobuf::Message& request)>;

struct ForwardedMethod {
  std::string_view Name;  // "GetUserForSIP"
  // Response fields kept out of the log line, as paths of field names from the response type:
  // "AccessToken", "event.pstn.PIN", "IceServers.credential".
  std::vector<std::string_view> LeftOut = {};
  // Null: the request's bytes go on exactly as received.
  RequestEdit Edit = nullptr;
};

struct CloudService {
  std::string_view FullName;    // "mediacontroller.mediacontroller"
  std::string_view LoggerName;  // "grpc-mk-inner-server"
  std::vector<ForwardedMethod> Forwarded;
  std::vector<std::string_view> Unforwarded;
};

// The served service of `description`, forwarding on `cloud` and logging through `logger`
// (already the service's own child). Errors, nothing served: "unknown service S"; "service S
// has no method M" for a listed name the schema lacks; "method M of service S is listed twice";
// "method M of service S is not listed" for a schema method in neither list; "method M of
// service S is server-streaming and cannot be forwarded"; "method M of service S: response type
// T has no field path P" for a LeftOut path that does not resolve.
// Requires: cloud != nullptr.
Result<gateway::Service> NewCloudService(const CloudService& description, logger::LoggerPtr logger,
                                         std::shared_ptr<const gateway::ChannelPool> cloud);

// The six forwarding services, in registration order. `organizationID` is written into every
// GetUserForSIP request.
CloudService MkMethods();
CloudService CapiMethods(std::string organizationID);
CloudService TechAuthenticationMethods();
CloudService OrvoVideoApiMethods();
CloudService OrvoVideoTaskServiceMethods();
CloudService AuditServiceMethods();

}  // namespace dmzproxy::inner
