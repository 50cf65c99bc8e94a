#include "pkg/gateway/forwarder.h"

#include <grpcpp/impl/rpc_method.h>

namespace dmzproxy::gateway::detail {

namespace {

std::unique_ptr<grpc::ClientContext> clientFor(const grpc::ServerContextBase& server) {
  // The deadline only: the serving call ends its upstream call itself, and metadata goes with the
  // call only when the chain gives it.
  return grpc::ClientContext::FromServerContext(server, grpc::PropagationOptions()
                                                            .disable_cancellation_propagation()
                                                            .disable_census_stats_propagation()
                                                            .disable_census_tracing_propagation());
}

}  // namespace

UpstreamCall::UpstreamCall(const grpc::ServerContextBase& server,
                           const std::vector<std::pair<std::string, std::string>>& metadata,
                           const ChannelPool& pool, size_t queueIndex, const std::string& path,
                           grpc::CompletionQueue* cq, void* started, void* tag)
    : client(clientFor(server)), channel(pool.Pick(queueIndex)), resets(pool.ResetsOf(channel)) {
  for (const auto& [key, value] : metadata) {
    client->AddMetadata(key, value);
  }
  // The wire is a unary call's; as a bidirectional call, its first batch sends the HEADERS alone
  // and says when they are out, which neither a unary nor a server-streaming call's does.
  const grpc::internal::RpcMethod method(path.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING);
  stream.reset(
      grpc::internal::ClientAsyncReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
          pool.ChannelAt(channel).get(), cq, method, client.get(), false, nullptr));
  stream->StartCall(started);
  // Reads the headers only: no read of the answer is pending, so gRPC opens no window for it
  // beyond the stream's initial one.
  stream->ReadInitialMetadata(tag);
}

}  // namespace dmzproxy::gateway::detail
