#pragma once

// What a handler and an interceptor see of one call, and the answer a handler gives. A CallView
// belongs to its call's state machine: it is valid from dispatch until the call's answer has been
// handed to gRPC, and only on the call's own serving thread. Handlers never block.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "pkg/gateway/serviceTable.h"

namespace google::protobuf {
class Message;
}

namespace dmzproxy::gateway {

class ChannelPool;

namespace detail {
class ServerCall;
}

// Values that interceptors attach to a call. Never sent anywhere unless stated.
struct CallValues {
  // The verified peer certificate's subject ("CN=client,O=Org"); empty without TLS.
  std::string PeerSubject;
  // The forwarded call's outgoing metadata, in the caller's order; filled by metadata
  // propagation, empty otherwise.
  std::vector<std::pair<std::string, std::string>> OutgoingMetadata;
  // The request-time link's start, in its clock's nanoseconds.
  int64_t RequestTimeStartNs = 0;
};

class CallView final {
 public:
  const MethodEntry& Method() const { return *method; }
  const ServiceTable& Service() const { return *service; }
  grpc::GenericServerContext& Context() const { return *context; }
  // The decoded request, a fresh message of the method's request type. A handler may change it
  // (see Answer::ForwardChanged). Null in a streaming call until its request has been read.
  google::protobuf::Message* Request() const { return request; }
  // The request's bytes exactly as received.
  const grpc::ByteBuffer& RequestBytes() const { return *requestBytes; }
  CallValues& Values() { return values; }
  const CallValues& Values() const { return values; }
  // The serving thread's index; it picks the call's upstream channel.
  size_t QueueIndex() const { return queueIndex; }

 private:
  friend class detail::ServerCall;
  CallView(const ServiceTable* service, const MethodEntry* method,
           grpc::GenericServerContext* context, const grpc::ByteBuffer* requestBytes,
           size_t queueIndex)
      : service(service),
        method(method),
        context(context),
        requestBytes(requestBytes),
        queueIndex(queueIndex) {}

  const ServiceTable* service;
  const MethodEntry* method;
  grpc::GenericServerContext* context;
  const grpc::ByteBuffer* requestBytes;
  size_t queueIndex;
  google::protobuf::Message* request = nullptr;
  CallValues values;
};

// The end of a forwarded call: the peer's reply once it has decoded as the method's response
// type, or the status the caller gets instead.
struct ForwardResult {
  const grpc::ByteBuffer* Response;  // the peer's bytes; null unless Status is ok
  // Response decoded as the method's response type; null unless Status is ok. Valid only while
  // the hook runs.
  const google::protobuf::Message* Decoded;
  // The peer's (or the gRPC client's) code, message and details exactly as received; Internal
  // instead of an OK without a reply or with one that does not decode.
  const grpc::Status& Status;
};

// Runs on the call's thread when the forwarded call has ended, before the answer is sent; it
// cannot change the answer. For log lines. The caller may still get ResourceExhausted instead
// of the peer's reply, when it makes no progress in time (see replyBudget.h).
using ForwardHook = std::function<void(const CallView&, const ForwardResult&)>;

// A unary handler's answer. Value type.
class Answer final {
 public:
  // Status OK with `response` encoded.
  static Answer Reply(const google::protobuf::Message& response);
  // Status OK with `response` sent as it stands.
  static Answer ReplyBytes(grpc::ByteBuffer response);
  // `status` with no response. Requires: !status.ok().
  static Answer Fail(grpc::Status status);
  // Sends the received bytes unchanged on `pool`'s channel for this call's thread, at the same
  // path, with the caller's deadline and cancellation and CallValues::OutgoingMetadata; answers
  // with the peer's bytes and status unchanged. An OK reply is first decoded as the method's
  // response type, as a typed client would: one that does not decode is answered Internal
  // "grpc: failed to unmarshal the received message: <reason>", an OK without a reply Internal
  // "No message returned for unary request". Requires: pool != nullptr.
  static Answer Forward(std::shared_ptr<const ChannelPool> pool, ForwardHook onResult = {});
  // The same, but sends CallView::Request() as the handler changed it, newly encoded.
  static Answer ForwardChanged(std::shared_ptr<const ChannelPool> pool, ForwardHook onResult = {});

 private:
  friend class detail::ServerCall;
  enum class Kind { Reply, Fail, Forward };
  Answer(Kind kind) : kind(kind) {}

  Kind kind;
  grpc::ByteBuffer bytes;
  grpc::Status status;
  std::shared_ptr<const ChannelPool> pool;
  ForwardHook onResult;
  bool encodeRequest = false;
};

// A server-streaming handler's answer: the messages to send in order, then the status.
struct StreamAnswer {
  std::vector<grpc::ByteBuffer> Messages;
  grpc::Status Status;

  // Appends `message` encoded.
  void Add(const google::protobuf::Message& message);
};

// Handlers run on the call's serving thread and must not block. An exception that escapes one
// is caught and answered Internal.
using UnaryHandler = std::function<Answer(CallView& call)>;
using StreamHandler = std::function<StreamAnswer(CallView& call)>;

}  // namespace dmzproxy::gateway
