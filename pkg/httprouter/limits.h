#pragma once

// The bounds of the HTTP listeners: what one client can make a listener hold, and for how long.
// Counted in what the server holds, not in what the client sends. The README's limits table
// lists them with the answer a client gets at each.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace dmzproxy::httprouter {

// The header block of one request: past it a client gets 431 (HTTP/2: the stream is answered
// 431 and reset). Each field counts at its name and value bytes plus kHeaderFieldOverhead; on
// HTTP/1.1 the block's wire bytes, request line included, are bounded by it too.
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;
// What a field costs besides its bytes: its entry in the request (HTTP/2's header-list
// accounting uses the same figure), so that a flood of one-byte fields is paid for.
inline constexpr size_t kHeaderFieldOverhead = 32;
// Header fields of one request, pseudo-header fields included: probes and scrapers send a few
// dozen; past it a client gets 431.
inline constexpr size_t kMaxHeaderFields = 256;
// HTTP/2: the header fields held for all the requests still arriving on one connection, counted
// as above. Its streams share it as their bodies share kMaxBodyBytes: the stream that would pass
// it is answered 431.
inline constexpr size_t kMaxConnectionHeaderBytes = kMaxHeaderBytes;
// A request body: no route takes one bigger, so past it a client gets 413 before it is read. On
// HTTP/2 the bodies buffered on one connection together stay within it too.
inline constexpr size_t kMaxBodyBytes = 1024 * 1024;

// A request's header block must arrive within this from its first byte (or from the accept):
// a trickling client cannot hold a connection for long.
inline constexpr std::chrono::seconds kHeaderTimeout{10};
// A connection with no request under way closes after this. On HTTP/2, streams whose answers
// wait for the client's flow-control window do not count as under way.
inline constexpr std::chrono::seconds kIdleTimeout{5};
// A body, an answer's write, or the drain after a refusal must make progress within this. On
// HTTP/2, an answer queued for a stream must too: a client that withholds its window (of the
// stream or of the connection) loses the connection.
inline constexpr std::chrono::seconds kIOTimeout{10};
// After a refusal the client may still be sending: what arrives is read and dropped for this
// long, so that the answer reaches it instead of being lost to a reset.
inline constexpr std::chrono::seconds kDrainTimeout{2};

// Open connections of one listener; more are closed at accept. Bounds descriptors and memory:
// an idle connection costs about 3 KB, a TLS one after its handshake up to about 104 KB.
inline constexpr size_t kMaxConnections = 4096;
// HTTP/2: concurrent streams per connection.
inline constexpr unsigned kMaxConcurrentStreams = 100;
// HTTP/2: nghttp2's stream-reset rate limit, a burst of this many resets, then this many per
// second; past it the connection ends (a rapid-reset flood).
inline constexpr uint64_t kStreamResetBurst = 1000;
inline constexpr uint64_t kStreamResetRate = 33;

}  // namespace dmzproxy::httprouter
