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

// Reply bytes handed to gRPC and not yet sent, per incoming connection: six of the largest
// media-server answers (10 MiB). A caller that reads keeps far less unsent.
inline constexpr size_t kMaxUnsentReplyBytesPerConnection = size_t{64} << 20;

// The same for each listener, its connections together: two connections' worth, so that the two
// listeners together hold at most 256 MiB of unread replies and neither can take the other's.
inline constexpr size_t kMaxUnsentReplyBytesPerListener = size_t{128} << 20;

// How long a reply may stay unsent before its call ends: the HTTP listeners' I/O limit. A caller
// that reads takes even the largest answer (10 MiB) in that time at 8 Mbit/s.
inline constexpr std::chrono::milliseconds kReplySendLimit{10000};

}  // namespace dmzproxy::gateway
