// st_users_service.TechAuthentication: its one method reaches the cloud's technical
// authentication.
#include "internal/app/proto/inner/cloudService.h"

namespace dmzproxy::inner {

// Exact names: the schema's.
CloudService TechAuthenticationMethods() {
  return {
      .FullName = "st_users_service.TechAuthentication",
      .LoggerName = "grpc-tech-auth-service-inner-server",
      .Forwarded = {{"GetTechCreateIfNotExists", {"Token.AccessToken", "Token.RefreshToken"}}},
      .Unforwarded = {},
  };
}

}  // namespace dmzproxy::inner
