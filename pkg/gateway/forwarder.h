#pragma once

// UpstreamCall: the upstream half of one forwarded unary call, on its serving call's completion
// queue. It sends the request and reads the answer's headers first; the answer itself is read
// only when ReadAnswer asks for it, so that until then it waits in the upstream's flow-control
// window (see UpstreamChannelArguments): no more than that window of it is in this process. Each
// operation completes the tag it is given once. Not thread-safe: its serving call's thread uses
// it, but for the read that WaitForRoom's wake posts from another thread while that one waits.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "pkg/gateway/channelPool.h"
#include "pkg/gateway/replyBudget.h"

namespace dmzproxy::gateway::detail {

class UpstreamCall final {
 public:
  // Calls `path` with `request` on `pool`'s channel for serving thread `queueIndex`, with the
  // deadline of `server` and with `metadata`; completes `tag` on `cq` once the answer's headers
  // have come or the call has failed. `server` ending does not end it: Cancel does.
  UpstreamCall(const grpc::ServerContextBase& server,
               const std::vector<std::pair<std::string, std::string>>& metadata,
               const ChannelPool& pool, size_t queueIndex, const std::string& path,
               const grpc::ByteBuffer& request, grpc::CompletionQueue* cq, void* tag);
  UpstreamCall(const UpstreamCall&) = delete;
  UpstreamCall& operator=(const UpstreamCall&) = delete;

  // Reads the answer and the call's status; completes `tag`.
  void ReadAnswer(void* tag);

  // Reads the answer once `budget` admits `ticket`, an Opened ticket of the serving call: the
  // budget's wake posts the read, on whichever thread makes the room, and `tag` completes as
  // ReadAnswer's does. When the budget ends the call instead, or WaitForRoom throws, the call is
  // cancelled first, so that `tag` completes with no answer read. No timer runs meanwhile: a wait
  // that its caller gives up is withdrawn with ReplyBudget::StopWaiting, after which `tag`
  // completes only if the budget had woken it already.
  void WaitForRoom(ReplyBudget& budget, ReplyBudget::Ticket& ticket, void* tag);

  // Ends the call upstream. Before the answer's headers have come, only kUpstreamEndAfterStart
  // after the call started: its stream may not have been written yet.
  void Cancel() { client->TryCancel(); }

  grpc::ByteBuffer& Answer() { return answer; }
  grpc::Status& Status() { return status; }

 private:
  std::unique_ptr<grpc::ClientContext> client;
  // Allocated on the call's arena; destroyed before `client`, which ends the call.
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
  grpc::ByteBuffer answer;
  grpc::Status status;
  // While waiting for room: what the budget's wake needs, kept here so that the wake itself
  // holds one pointer and costs no allocation.
  ReplyBudget* waitBudget = nullptr;
  ReplyBudget::Ticket* waitTicket = nullptr;
  void* waitTag = nullptr;
};

}  // namespace dmzproxy::gateway::detail
