// st_audit_service.AuditService: only Hit reaches the cloud's audit service. SearchOnStream,
// the listener's one server-streaming method, answers Unimplemented like the others.
#include "internal/app/proto/inner/cloudService.h"

namespace dmzproxy::inner {

// Exact names, misspellings included: log readers match on them.
CloudService AuditServiceMethods() {
  return {
      .FullName = "st_audit_service.AuditService",
      .LoggerName = "grpc-audit-service-inner-esrver",
      .Forwarded = {{"Hit"}},
      .Unforwarded = {"Search", "SearchOnStream", "EstimateForSearch", "GetMessageTypes"},
  };
}

}  // namespace dmzproxy::inner
