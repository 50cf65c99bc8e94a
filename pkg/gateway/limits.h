#pragma once

// The bounds that the serving layer puts on what peers can make the proxy hold, on both
// listeners and every upstream channel. Each is sized well above legitimate use.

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

// The same for the whole process, both listeners together: four connections' worth, so that
// unread replies cannot take the process past a few hundred MiB.
inline constexpr size_t kMaxUnsentReplyBytesPerProcess = size_t{256} << 20;

}  // namespace dmzproxy::gateway
