#pragma once

// The bounds that the serving layer puts on what peers can make the proxy hold, on both
// listeners and every upstream channel. Each is sized well above legitimate use.

#include <chrono>
#include <cstddef>

namespace dmzproxy::gateway {

// Concurrent streams per incoming connection. No legitimate caller needs more on one
// connection (more queue in the client), and each open stream holds memory even without a body.
// gRPC C++ 1.51 applies it only once the peer has acknowledged the server's settings.
inline constexpr int kMaxStreamsPerConnection = 1000;

// Header list of one call, in either direction. A large `authorization` token (16 KiB) passes;
// over it, gRPC C++ 1.51 closes the whole connection, calls in flight included.
inline constexpr int kMaxMetadataBytes = 64 * 1024;

// The largest answer an upstream may send, gRPC's default receive limit, set on every upstream
// channel: an answer in reading is counted at it until its size is known.
inline constexpr int kMaxUpstreamAnswerBytes = 4 << 20;

// Each upstream stream's flow-control window while its answer is not being read: what an answer
// that waits for its caller's room may put in this process before it is admitted. Most answers
// fit; a larger one takes one more round trip to its upstream once it is read. Four callers that
// never read 4,000 answers of 64 KiB, all written at once, cost the proxy 453 to 471 MiB at
// gRPC's default of 64 KiB, and 332 to 336 MiB at this.
inline constexpr int kUpstreamStreamWindowBytes = 16 * 1024;

// The most an upstream connection reads from its socket at once. An answer that waits for its
// caller keeps alive every read buffer that holds a piece of it, other answers' bytes included,
// and gRPC grows its reads with a fast upstream.
inline constexpr int kUpstreamReadChunkBytes = 32 * 1024;

// Stream resets that one upstream connection is sent at once, and how many a second after that,
// when forwarded calls end before their answers: the rest wait their turn. An upstream that limits
// resets closes the whole connection past its own limit (one on node's HTTP/2 allows 1,000 at
// once, then 33 a second), failing every call on it, and the proxy carries many callers' calls
// on one connection. A caller that goes away holding hundreds of calls still reaches its
// upstream at once; a stream that its upstream ends first needs no reset.
inline constexpr size_t kUpstreamResetBurst = 500;
inline constexpr size_t kUpstreamResetsPerSecond = 25;

// Reply bytes held for the callers of one incoming connection: unsent replies, and answers in
// reading at kMaxUpstreamAnswerBytes each. Sixteen of the largest answers. It is the most a
// connection's room grows to: its room follows what its caller takes (kReplyPaceWindow).
inline constexpr size_t kMaxUnsentReplyBytesPerConnection = size_t{64} << 20;

// The same for each listener, its connections together: two connections' worth, so that the two
// listeners together hold at most 256 MiB of replies and neither can take the other's.
inline constexpr size_t kMaxUnsentReplyBytesPerListener = size_t{128} << 20;

// How long a connection that holds replies may make no progress (no reply sent whole, and less
// than kReplyProgressBytes taken) before they and its waiting calls end: the HTTP listeners' I/O
// limit.
inline constexpr std::chrono::milliseconds kReplySendLimit{10000};

// How long such a connection may make no progress while other callers wait for the listener's
// room, before it pays for them; a reading caller takes kReplyProgressBytes far sooner.
inline constexpr std::chrono::milliseconds kReplyPayLimit{1000};

// What a connection's peer must take, as its system acknowledges, to count as making progress
// while none of its replies is sent whole yet: many replies sent side by side may each take long.
// It is above what a caller that reads nothing can still draw out with a few calls (headers,
// settings and ping acknowledgements, a few dozen bytes each), and one frame of a reply's bytes.
inline constexpr size_t kReplyProgressBytes = 16 * 1024;

// The span over which a connection's pace is measured: its room is what its caller took over the
// last span, scaled to kReplySendLimit, so that what it holds drains within that limit. Short, so
// that a caller that starts reading gains room at once; the pay limit, so that one pause of a
// caller that reads does not cost it its room.
inline constexpr std::chrono::milliseconds kReplyPaceWindow{1000};

// What an answer that has come and waits for its caller's room costs the proxy: its stream's
// window of it (kUpstreamStreamWindowBytes) and gRPC's state of both calls. A connection may have
// as many such answers as its room holds at this cost; past that its new calls queue. A caller
// that never reads so keeps 64 of them; one that reads has none waiting.
inline constexpr size_t kWaitingAnswerBytes = 64 * 1024;

// Calls of one listener whose upstream call is open, until it has ended: each costs about 40 KiB
// while its answer has not come, and about 85 KiB once its answer waits for its caller, so these
// cost at most about 700 MiB. Past it, new calls queue, and start by connection in turn.
inline constexpr size_t kMaxCallsInFlightPerListener = 8192;

// Calls of one listener in flight to one upstream, of connections that owe (that have made no
// progress within the pay limit and hold a reply that answers wait behind, or a reply left
// untaken for the pay limit, or that have paid), past which a connection that has made no
// progress within the pay limit starts no more there: callers that take nothing cannot send one
// media server thousands of calls, which would slow its answers to everyone. A caller whose
// answers have not come yet owes nothing, however long its upstream takes, so a slow upstream's
// calls fill no bound. Past it, such a connection's calls to that upstream queue; its calls to
// others go on.
inline constexpr size_t kMaxCallsInFlightPerUpstream = 2048;

// A connection with fewer calls than this in flight starts its calls against the calls that the
// bounds have not ended, up to an eighth past kMaxCallsInFlightPerListener, and whatever its
// upstream's load: a caller with a few calls at a time is held back neither by those with
// thousands nor by the calls that the bounds ended and whose streams wait their turn to be reset.
inline constexpr size_t kFewCallsInFlight = 8;

// Calls of one listener that keep their request and wait to start their upstream call, about
// 20 KiB each with a small request: those of callers whose answers wait, and those past the bounds
// on calls in flight: enough for fresh connections that open 10,000 calls at once at one upstream.
// Past it, and past the bytes below, a new call is refused (ResourceExhausted), unless another
// connection has more calls queued: then that connection's newest call is refused instead.
inline constexpr size_t kMaxQueuedCallsPerListener = 8192;

// The requests of those calls together.
inline constexpr size_t kMaxQueuedRequestBytesPerListener = size_t{64} << 20;

// Calls of one listener whose callers have gone while their upstream calls go on, until their
// streams end or are reset at their connection's pace: about 40 KiB each, so at most about
// 320 MiB. They count in no other bound. Past it, such a call's stream is reset at once.
inline constexpr size_t kMaxGoneCallsPerListener = 8192;

// Such calls of one incoming connection: past it, the connection's new calls queue until its
// resets have gone, so that a caller that gives up calls faster than its upstreams take resets
// pays with its own calls, and others' calls never wait for its resets. A caller that gives up a
// burst of calls at once is not held by it.
inline constexpr size_t kMaxGoneCallsPerConnection = 500;

}  // namespace dmzproxy::gateway
