#pragma once

// The interceptor chain of a server: links that act before and after a call's method, outermost
// first. Only calls that dispatch and decode reach a chain; unknown paths and undecodable unary
// requests never do. Links hold no per-call state of their own (a call's state is in its
// CallView) and are shared by every call of every thread; they never reject a call.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

#include "pkg/gateway/call.h"

namespace dmzproxy::gateway {

class Interceptor {
 public:
  virtual ~Interceptor() = default;
  // Before the method; for a unary call the request is decoded already.
  virtual void Before(CallView& call) const = 0;
  // After the method, with the status that is to be sent; the response is not yet sent, so
  // response header entries may still be added.
  virtual void After(CallView& /*call*/, const grpc::Status& /*status*/) const {}
  // Once the call has ended, with the status its caller got: the one After saw, or the one the
  // reply budget ended the call with instead (a reply that its caller did not take in time).
  virtual void Ended(CallView& /*call*/, const grpc::Status& /*status*/) const {}
  // Streaming calls only: a request message was read and decoded / a response message was sent.
  virtual void MessageReceived(CallView& /*call*/) const {}
  virtual void MessageSent(CallView& /*call*/) const {}
};

// Outermost first; Before runs in this order, After in the reverse.
using Chain = std::vector<std::shared_ptr<const Interceptor>>;

// Counts calls in the process's gRPC server families: started, received, handled with the code
// name of the status the caller got, and sent (a unary call: only when it succeeded). grpc_type
// is the table's kind.
std::shared_ptr<const Interceptor> RequestMetrics();

// After the call, failed ones included, adds the response header entries
// "ishybridmetricsenabled" = "true" and "hybridremoterequestprocessingtimens" = the nanoseconds
// since Before, in decimal. `nowNs` is a monotonic clock; empty means std::chrono::steady_clock.
std::shared_ptr<const Interceptor> RequestTime(std::function<int64_t()> nowNs = {});

// Records the verified peer certificate's subject in CallValues::PeerSubject. Never rejects;
// without a verified peer it records nothing.
std::shared_ptr<const Interceptor> AuthHook();

// Copies the caller's metadata into CallValues::OutgoingMetadata, leaving out what
// IsPropagatedMetadata refuses.
std::shared_ptr<const Interceptor> MetadataPropagation();

// True when a forwarded call may carry the caller's entry `key` = `value`: a key that neither
// begins with ":" nor is one of the transport's reserved names ("content-type", "user-agent",
// "te", "grpc-timeout", "grpc-encoding", "grpc-message", "grpc-message-type", "grpc-status") or a
// key that gRPC C++ owns (the README's list: "grpc-accept-encoding", "grpc-trace-bin", ...), and
// a key and value that gRPC accepts on an outgoing call (key of [0-9a-z_.-]; a value of
// printable ASCII unless the key is binary: "-bin" after at least one character). gRPC ends the
// process on an entry it refuses, so no entry this passes stops it.
bool IsPropagatedMetadata(std::string_view key, std::string_view value);

}  // namespace dmzproxy::gateway
