#pragma once

// UpstreamCall: the upstream half of one forwarded unary call, on its serving call's completion
// queue. It sends the HEADERS, then the request with the half-close, and reads the answer's
// headers; the answer itself is read only when ReadAnswer asks for it, so that until then it
// waits in the upstream's flow-control window (see UpstreamChannelArguments): no more than that
// window of it is in this process. Each operation completes the tag it is given once. Not
// thread-safe: its serving call's thread uses it, but for ReadAnswer, which the reply budget's
// wake may post from another thread while that one waits, and Cancel.
//
// gRPC names a stream when it queues its HEADERS and resets it by that name should the call end
// first; an upstream must close the whole connection for a reset of a stream it has never seen.
// So the call says when its HEADERS are out (`started`), and Cancel waits for that. The HEADERS
// go in a batch of their own: a request that an upstream's flow control holds back, one that has
// stopped reading say, does not keep the call from being ended.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "pkg/gateway/channelPool.h"

namespace dmzproxy::gateway::detail {

class UpstreamCall final {
 public:
  // Calls `path` on `pool`'s channel for serving thread `queueIndex`, with the deadline of
  // `server` and with `metadata`. Completes `started` on `cq` once the call's HEADERS have been
  // written, or the call has failed, and `tag` once the answer's headers have come, or the call
  // has failed. `server` ending does not end it: Cancel, or the deadline, does. `path` and `pool`
  // outlive the call.
  UpstreamCall(const grpc::ServerContextBase& server,
               const std::vector<std::pair<std::string, std::string>>& metadata,
               const ChannelPool& pool, size_t queueIndex, const std::string& path,
               grpc::CompletionQueue* cq, void* started, void* tag);
  UpstreamCall(const UpstreamCall&) = delete;
  UpstreamCall& operator=(const UpstreamCall&) = delete;

  // Sends the request and the half-close; completes `tag` once the request is out, not ok when
  // the call ended first. Requires: `started` has completed.
  void SendRequest(const grpc::ByteBuffer& request, void* tag) {
    stream->WriteLast(request, grpc::WriteOptions(), tag);
  }
  // Reads the answer, once its headers have come; completes `tag`, not ok when there is none.
  void ReadAnswer(void* tag) { stream->Read(&answer, tag); }
  // Reads the call's status, once the answer has been read or is not wanted; completes `tag`.
  void ReadStatus(void* tag) { stream->Finish(&status, tag); }

  // Ends the call upstream. Requires: `started` has completed, unless the server is stopping.
  // Thread-safe.
  void Cancel() { client->TryCancel(); }
  // When a reset of this call's stream may go, as its connection paces them: nanoseconds after
  // `nowNs`. The turn is taken; ResetNotNeeded gives it back.
  int64_t ResetDelayNs(int64_t nowNs) const { return resets.DelayNs(nowNs); }
  void ResetNotNeeded(int64_t nowNs) const { resets.Unused(nowNs); }

  grpc::ByteBuffer& Answer() { return answer; }
  grpc::Status& Status() { return status; }

 private:
  std::unique_ptr<grpc::ClientContext> client;
  const size_t channel;  // the pool's channel that carries it
  ResetPacer& resets;
  // Allocated on the call's arena; destroyed before `client`, which ends the call.
  std::unique_ptr<grpc::ClientAsyncReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream;
  grpc::ByteBuffer answer;
  grpc::Status status;
};

}  // namespace dmzproxy::gateway::detail
