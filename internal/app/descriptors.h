#pragma once

// The process's file descriptors. Every listener of the process (the gRPC listeners and the
// HTTP ones alike) could otherwise take all of them with a peer's idle connections, and then the
// fleet's probes, the upstream and cloud connections and the log file get none; gRPC C++ 1.51
// also stops accepting for good after one accept fails for want of a descriptor.
//
// GuardDescriptors caps the connections that the process accepts: accept and accept4 are
// wrapped (the process's own definitions take the place of the C library's, for gRPC too), and
// a connection over the cap is closed at once, so its peer learns at once. When no descriptor is
// left at all, a non-blocking listener's waiting connection is taken with a spare descriptor and
// closed, and the listener sees only "try again" (a blocking one sees EMFILE, as before). The
// spare is opened again whenever it is missing and a descriptor may be free.
//
// A non-blocking listener (gRPC 1.51 stops accepting for good on any error but EINTR, EAGAIN and
// ECONNABORTED) never sees another error: a network error that the system reports for the
// waiting connection (ENETDOWN, EPROTO, ...) loses only that connection, and one that leaves it
// waiting (ENOBUFS, ENOMEM, EPERM, or no descriptor and no spare) becomes "try again" after a
// pause of 10 ms, so that a level-triggered poller does not spin. Either is logged at Warn, one
// line a second at most. One call refuses or loses at most 64 connections, then says "try
// again". close is wrapped to count accepted connections out again. Each accepted connection is
// also recorded under its peer's name for the reply budgets (pkg/gateway/peerSockets.h). Until
// GuardDescriptors runs the wrappers only pass calls on. Thread-safe.

#include <sys/socket.h>

#include <cstdint>

#include "pkg/utils/status.h"
#include "tools/pkg/logger/logger.h"

namespace dmzproxy::app {

// Sets the soft open-file limit to the hard one (or to the system's per-process maximum when the
// hard limit is unlimited). Returns the soft limit now in force, or the system's error.
Result<uint64_t> RaiseOpenFileLimit();

// The soft open-file limit in force now.
uint64_t OpenFileLimit();

// Descriptors kept free of accepted connections when the limit is `limit`: an eighth of it, but
// at least 256 (or half of a smaller limit).
uint64_t DescriptorReserve(uint64_t limit);

// The system's accept4, as the guard calls it.
using AcceptCall = int (*)(int listener, sockaddr* address, socklen_t* length, int flags);

// From now on at most `limit` - DescriptorReserve(`limit`) accepted connections are open at
// once; those over it are refused as above, with a Warn line on `log` for the first and then at
// most one every 10 seconds. `systemCall` takes the place of the system's accept4 (null: the
// system call itself). Call once, before any listener opens; a later call changes nothing.
// Requires: log != nullptr.
void GuardDescriptors(uint64_t limit, logger::LoggerPtr log, AcceptCall systemCall = nullptr);

// The number of accepted connections open now, as counted by the guard; 0 before it runs.
uint64_t AcceptedConnections();

}  // namespace dmzproxy::app
