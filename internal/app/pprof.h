#pragma once

// The pages of the profiling listener, for an httplib::Server:
//   /debug/pprof/          index of the pages below
//   /debug/pprof/cmdline   the command line, arguments separated by NUL bytes
//   /debug/pprof/profile   a CPU profile over ?seconds=N (default 30), in the gperftools format
//                          that pprof reads; one profile at a time, a second request gets 500
//   /debug/pprof/symbol    address-to-name lookup in the form pprof's remote symbolizer uses
//   /debug/pprof/trace     501: this build records no execution traces
//   /debug/vars            JSON: "cmdline" and "memory" (process and allocator figures)
//   /debug/requests, /debug/events  plain pages: this build keeps no request or event traces
// Handlers are thread-safe and keep no state besides the one-profile-at-a-time lock.

#include <cstdint>

namespace httplib {
class Server;
}

namespace dmzproxy::app {

// Adds the pages above to `server`. Requires: called before the server starts listening.
void AddProfilingHandlers(httplib::Server& server);

// The listening socket's options for listeners that must fail on a taken port: SO_REUSEADDR
// only (httplib's default adds SO_REUSEPORT, which lets two processes share one port).
void ExclusiveSocketOptions(int socket);

}  // namespace dmzproxy::app
