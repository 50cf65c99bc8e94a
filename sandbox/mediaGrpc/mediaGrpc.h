#pragma once

// MediaGrpc: the gRPC side of the stand-in media server. It serves every path (the SFU, audio
// hub, recorder, SIP server, SIP translator and transcoder services alike, and any other) in
// plaintext, answers each unary call from its script, and records what each call brought: its
// path, the request bytes exactly as received, the caller's metadata and the deadline that
// remained on arrival. Thread-safe: the script may change and the record may be read while calls
// run. Serves through the asynchronous API, one completion queue per thread, so that it is fast
// enough to stand behind a load test.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

#include "pkg/utils/status.h"

namespace dmzproxy::sandbox {

using Entries = std::vector<std::pair<std::string, std::string>>;

// What the stand-in answers on one path.
struct ScriptedAnswer {
  grpc::StatusCode Code = grpc::StatusCode::OK;
  std::string Message;
  std::string Details;   // the status details' bytes (sent as grpc-status-details-bin)
  std::string Response;  // the response message's bytes; sent only with OK
  Entries Headers;       // response header entries (keys in lower case)
  Entries Trailers;      // trailer entries (keys in lower case)
  int64_t DelayMs = 0;   // waits this long before answering
};

// One call as it arrived.
struct ReceivedCall {
  std::string Path;     // "/sfu.Sfu/StartEvent"
  std::string Request;  // the request bytes; empty when the caller sent none
  Entries Metadata;     // the caller's entries, ordered by key
  // The time left until the caller's deadline on arrival, in milliseconds; none without one.
  std::optional<int64_t> DeadlineMs;
};

struct MediaGrpcOptions {
  size_t Threads = 0;  // serving threads; 0: one per core this process may use
  bool Record = true;  // keep every call for Calls(); off for load tests
};

namespace detail {
class MediaEngine;
}

class MediaGrpc final {
 public:
  explicit MediaGrpc(MediaGrpcOptions options = {});
  // Shuts down, cancelling calls still running.
  ~MediaGrpc();
  MediaGrpc(const MediaGrpc&) = delete;
  MediaGrpc& operator=(const MediaGrpc&) = delete;

  // Listens on `address` ("host:port"; port 0 picks a free port) and serves. Call once.
  // Error: "cannot listen on <address>".
  Status Start(const std::string& address);
  // The bound port once started, else 0.
  int Port() const;

  // The answer for calls to `path`; the path "*" sets the answer of every path without one of its
  // own. Without any, a call is answered OK with an empty response message.
  void SetAnswer(const std::string& path, ScriptedAnswer answer);
  // Called on a serving thread for every call once its request has been read, before it is
  // answered. Set before Start.
  void OnCall(std::function<void(const ReceivedCall&)> onCall);

  // The calls recorded so far, in arrival order.
  std::vector<ReceivedCall> Calls() const;
  // Blocks until at least `count` calls are recorded or `timeout` has passed; true in the first
  // case.
  bool WaitForCalls(size_t count, std::chrono::milliseconds timeout) const;
  // Forgets the recorded calls.
  void ClearCalls();

  // Stops serving and cancels the calls still running. Idempotent.
  void Shutdown();

 private:
  std::unique_ptr<detail::MediaEngine> engine;
};

}  // namespace dmzproxy::sandbox
