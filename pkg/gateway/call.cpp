/*
 * Builds the answers that handlers return. Each Answer factory sets a kind and fills only the
 * fields that kind uses, leaving the others at their defaults. Response messages are encoded at
 * once, so a handler may change or free them afterwards.
 */
#include "pkg/gateway/call.h"

#include <google/protobuf/message.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/proto_buffer_writer.h>

namespace dmzproxy::gateway {

namespace detail {

grpc::ByteBuffer Encode(const google::protobuf::Message& message) {
  grpc::ByteBuffer bytes;
  // GenericSerialize needs this output argument; the ByteBuffer manages its own memory, so the
  // value is not used.
  bool own = false;
  // Serializing a message that is already in memory only fails on a message over 2 GiB, which
  // gRPC refuses to send anyway.
  (void)grpc::GenericSerialize<grpc::ProtoBufferWriter, google::protobuf::Message>(message, &bytes,
                                                                                   &own);
  return bytes;
}

}  // namespace detail

Answer Answer::Reply(const google::protobuf::Message& response) {
  return ReplyBytes(detail::Encode(response));
}

Answer Answer::ReplyBytes(grpc::ByteBuffer response) {
  Answer a(Kind::Reply);
  a.bytes = std::move(response);
  return a;
}

Answer Answer::Fail(grpc::Status status) {
  Answer a(Kind::Fail);
  a.status = std::move(status);
  return a;
}

Answer Answer::Forward(std::shared_ptr<const ChannelPool> pool, ForwardHook onResult) {
  Answer a(Kind::Forward);
  a.pool = std::move(pool);
  a.onResult = std::move(onResult);
  return a;
}

Answer Answer::ForwardChanged(std::shared_ptr<const ChannelPool> pool, ForwardHook onResult) {
  Answer a = Forward(std::move(pool), std::move(onResult));
  // Only marks the request for encoding; nothing is encoded yet. Forward leaves the flag false,
  // which keeps the received bytes.
  a.encodeRequest = true;
  return a;
}

void StreamAnswer::Add(const google::protobuf::Message& message) {
  // Messages are sent in the order they were added.
  Messages.push_back(detail::Encode(message));
}

}  // namespace dmzproxy::gateway
