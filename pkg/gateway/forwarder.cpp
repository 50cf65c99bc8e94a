#include "pkg/gateway/forwarder.h"

namespace dmzproxy::gateway::detail {

UpstreamCall::UpstreamCall(const grpc::ServerContextBase& server,
                           const std::vector<std::pair<std::string, std::string>>& metadata,
                           const ChannelPool& pool, size_t queueIndex, const std::string& path,
                           const grpc::ByteBuffer& request, grpc::CompletionQueue* cq, void* tag)
    // The deadline only: the serving call ends its upstream call itself (ServerCall::onDone), and
    // metadata goes with the call only when the chain gives it.
    : client(grpc::ClientContext::FromServerContext(server,
                                                    grpc::PropagationOptions()
                                                        .disable_cancellation_propagation()
                                                        .disable_census_stats_propagation()
                                                        .disable_census_tracing_propagation())) {
  for (const auto& [key, value] : metadata) {
    client->AddMetadata(key, value);
  }
  reader = pool.Stub(queueIndex).PrepareUnaryCall(client.get(), path, request, cq);
  reader->StartCall();
  // Sends the request and reads the headers only: no read of the answer is pending, so gRPC
  // opens no window for it beyond the stream's initial one.
  reader->ReadInitialMetadata(tag);
}

void UpstreamCall::ReadAnswer(void* tag) { reader->Finish(&answer, &status, tag); }

void UpstreamCall::WaitForRoom(ReplyBudget& budget, ReplyBudget::Ticket& ticket, void* tag) {
  waitBudget = &budget;
  waitTicket = &ticket;
  waitTag = tag;
  try {
    budget.Wait(ticket, [this] {
      if (waitBudget->StateOf(*waitTicket) != ReplyBudget::State::Reading) {
        client->TryCancel();  // ended: its answer is not read
      }
      ReadAnswer(waitTag);
    });
  } catch (...) {
    client->TryCancel();  // not waiting: nothing else will complete the tag
    ReadAnswer(tag);
    throw;
  }
}

}  // namespace dmzproxy::gateway::detail
