#pragma once

// The pages of the profiling listener:
//   /debug/pprof/          index of the pages below
//   /debug/pprof/cmdline   the command line, arguments separated by NUL bytes
//   /debug/pprof/profile   a CPU profile over ?seconds=N (default 30), in the gperftools format
//                          that pprof reads; one profile at a time, a second request gets 500
//   /debug/pprof/symbol    address-to-name lookup in the form pprof's remote symbolizer uses
//   /debug/pprof/trace     501: this build records no execution traces
//   /debug/vars            JSON: "cmdline" and "memory" (process and allocator figures)
//   /debug/requests, /debug/events  plain pages: this build keeps no request or event traces
// Other paths get 404. Thread-safe; keeps no state besides the one-profile-at-a-time lock.

#include "pkg/httprouter/server.h"

namespace dmzproxy::app {

// Answers one request of the profiling listener, as a httprouter::AsyncHandler. A CPU profile
// runs on a thread of its own and replies when it ends, so the listener's loop and its other
// pages go on meanwhile; every other page replies at once.
void ServeProfiling(httprouter::Request req, httprouter::Reply reply);

}  // namespace dmzproxy::app
