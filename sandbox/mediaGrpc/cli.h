#pragma once

// What the stand-ins' command lines share: whole output lines, numeric options, scripts read
// from a file, and bracketed listening addresses.

#include <string>

#include "pkg/utils/status.h"
#include "sandbox/mediaGrpc/mediaGrpc.h"

namespace dmzproxy::sandbox {

// Writes `line` and a line end to standard output at once and flushes; lines of concurrent
// callers never mix.
void PrintLine(const std::string& line);

// The decimal number `text` when it is whole and within 0..max.
bool ParseNumber(const char* text, long max, long* out);

// Reads the script file at `path` and sets its answers on `server`.
// Errors: "cannot read <path>"; the script's own ("script: <reason>").
Status LoadScript(const std::string& path, MediaGrpc& server);

// The options every stand-in takes.
struct StandInOptions {
  std::string Host = "127.0.0.1";  // --host
  long Port = 0;                   // --port; 0 picks a free one
  long Threads = 0;                // --threads; 0: one per usable core
  std::string ScriptPath;          // --script
  bool Quiet = false;              // --quiet
  bool Refuse = false;             // --refuse, where `allowRefuse`
};

// Reads the command line into `out`; false on an unknown option or a missing or bad value.
bool ParseStandInOptions(int argc, char** argv, bool allowRefuse, StandInOptions* out);

// "host:port", the host bracketed when it is an IPv6 address.
std::string ListenAddress(const std::string& host, long port);

}  // namespace dmzproxy::sandbox
