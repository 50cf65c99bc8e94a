#pragma once

// The bounds of the HTTP listeners: what one client can make a listener hold, and for how long.
// The README's limits table lists them with the answer a client gets at each.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace dmzproxy::httprouter {

// The header block of one request (request line and fields): past it a client gets 431.
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;
// A request body: no route takes one bigger, so past it a client gets 413 before it is read.
inline constexpr size_t kMaxBodyBytes = 1024 * 1024;

// A request's header block must arrive within this from its first byte (or from the accept):
// a trickling client cannot hold a connection for long.
inline constexpr std::chrono::seconds kHeaderTimeout{10};
// A keep-alive connection with no request under way closes after this.
inline constexpr std::chrono::seconds kIdleTimeout{5};
// A body, an answer's write, or the drain after a refusal must make progress within this.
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
