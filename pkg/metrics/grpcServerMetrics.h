#pragma once

// The process-wide metrics registry and the gRPC server families that both gRPC servers feed:
// grpc_server_started_total, grpc_server_handled_total, grpc_server_msg_received_total,
// grpc_server_msg_sent_total. Thread-safe. A series exists from its first use on.

#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

namespace prometheus {
class Registry;
}

namespace dmzproxy::metrics {

// The one registry of the process; /metrics serves all of it.
prometheus::Registry& ProcessRegistry();

// "unary", "client_stream", "server_stream", "bidi_stream".
enum class GRPCType { Unary, ClientStream, ServerStream, BidiStream };

// Counting for one call. `fullMethod` is the call's path ("/pkg.Service/Method"); service and
// method labels are taken from it ("unknown" for both when it has no second slash).
class GRPCServerMetrics final {
 public:
  static GRPCServerMetrics& Get();

  void Started(GRPCType type, std::string_view fullMethod);
  void MsgReceived(GRPCType type, std::string_view fullMethod);
  void MsgSent(GRPCType type, std::string_view fullMethod);
  void Handled(GRPCType type, std::string_view fullMethod, grpc::StatusCode code);

 private:
  GRPCServerMetrics();
  struct Families;
  Families* families;  // lives for the process
};

// "OK", "Canceled", ... "Unauthenticated"; "Code(N)" for any other number.
std::string CodeName(grpc::StatusCode code);

}  // namespace dmzproxy::metrics
