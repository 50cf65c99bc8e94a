#pragma once

// Http2Session: the server side of one HTTP/2 connection over nghttp2, without any I/O: the
// transport feeds it the bytes it reads and sends the bytes it takes out. Requests come out
// whole through OnRequest; answers go in through Answer. Single-threaded: every call on the
// connection's loop thread. Owns its nghttp2 session. An exception inside one of nghttp2's
// callbacks (an allocation that fails) never crosses nghttp2: the session stops, and the call
// that fed it (Receive, TakeOutput) rethrows it; the connection must then close.
//
// Bounds (limits.h), besides nghttp2's own (SETTINGS, PING and stream-reset floods): at most
// kMaxConcurrentStreams streams; a stream whose header fields pass kMaxHeaderBytes or
// kMaxHeaderFields, or would take the fields held for the connection's arriving requests past
// kMaxConnectionHeaderBytes, gets 431; one whose body would pass kMaxBodyBytes (declared or sent)
// gets 413, and the bodies buffered on one connection together stay within kMaxBodyBytes (413 for
// the stream that would pass it). A refused stream the client has not ended is reset.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/httprouter/limits.h"
#include "pkg/httprouter/message.h"
#include "pkg/utils/status.h"

namespace dmzproxy::httprouter::detail {

class Http2Session final {
 public:
  using Clock = std::chrono::steady_clock;
  // A complete request on `stream`; answer it with Answer(stream, ...), now or later.
  using OnRequest = std::function<void(int32_t stream, Request request)>;
  // The clock of the times below.
  using Now = std::function<Clock::time_point()>;

  // A session that has queued its SETTINGS. Fails only when nghttp2 cannot allocate.
  static Result<std::unique_ptr<Http2Session>> New(OnRequest onRequest, Now now = Clock::now);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Feeds bytes read from the peer. An error means the connection must close (after sending
  // what TakeOutput still gives). OnRequest may run inside; an answer it gives is queued, and is
  // taken out by the next TakeOutput after Receive has returned.
  Status Receive(const uint8_t* data, size_t size);
  // Appends the bytes ready to send to `out`, until about `max` are there. An error means the
  // connection must close; called from within Receive (from OnRequest), it takes nothing and
  // fails, since nghttp2 forbids sending inside its receive callbacks.
  Status TakeOutput(std::string& out, size_t max);
  // Queues the answer of `stream`; dropped when the stream has closed meanwhile.
  void Answer(int32_t stream, Response response);

  // False once neither side has anything left to say: the connection may close.
  bool Alive() const;
  // Streams that are open (a request arriving, waiting for its answer, or being sent).
  size_t OpenStreams() const;
  // Open streams but those whose answers wait for the peer's flow-control window (of the stream
  // or of the connection): what keeps the connection from being idle.
  size_t BusyStreams() const;
  // When the oldest request still arriving began, if any.
  std::optional<Clock::time_point> OldestIncomplete() const;
  // Of the answers not yet wholly sent, the earliest time one of them last sent anything (or was
  // queued, when it has sent nothing yet), if there are any.
  std::optional<Clock::time_point> OldestStalledAnswer() const;

 private:
  struct State;  // the nghttp2 session and the streams
  explicit Http2Session(std::unique_ptr<State> state);
  std::unique_ptr<State> state;
};

}  // namespace dmzproxy::httprouter::detail
