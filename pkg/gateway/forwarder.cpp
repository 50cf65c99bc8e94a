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
                           const grpc::ByteBuffer& request, grpc::CompletionQueue* cq,
                           void* started, void* tag)
    : client(clientFor(server)), channel(pool.Pick(queueIndex)), resets(pool.ResetsOf(channel)) {
  for (const auto& [key, value] : metadata) {
    client->AddMetadata(key, value);
  }
  // A call of one request and answers read one by one: its first batch sends the HEADERS, the
  // request and the half-close together and says when they are out, which a unary call's does not.
  const grpc::internal::RpcMethod method(path.c_str(), grpc::internal::RpcMethod::SERVER_STREAMING);
  reader.reset(grpc::internal::ClientAsyncReaderFactory<grpc::ByteBuffer>::Create(
      pool.ChannelAt(channel).get(), cq, method, client.get(), request, false, nullptr));
  reader->StartCall(started);
  // Reads the headers only: no read of the answer is pending, so gRPC opens no window for it
  // beyond the stream's initial one.
  reader->ReadInitialMetadata(tag);
}

}  // namespace dmzproxy::gateway::detail
