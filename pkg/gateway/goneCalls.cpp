/*
 * Tracks the kept calls in a set under one mutex, which also guards the closed flag, so a call
 * racing with Close is either ended by it or refused by Keep.
 */
#include "pkg/gateway/goneCalls.h"

#include "pkg/gateway/limits.h"
#include "pkg/gateway/serverCall.h"

namespace dmzproxy::gateway::detail {

bool GoneCalls::Keep(ServerCall* call) {
  std::lock_guard<std::mutex> guard(mu);
  if (closed || calls.size() >= kMaxGoneCallsPerListener) {
    return false;
  }
  try {
    calls.insert(call);
  } catch (...) {
    return false;  // out of memory: its upstream call ends at once
  }
  return true;
}

void GoneCalls::Forget(ServerCall* call) {
  std::lock_guard<std::mutex> guard(mu);
  calls.erase(call);
}

void GoneCalls::Close() {
  std::lock_guard<std::mutex> guard(mu);
  closed = true;
  for (ServerCall* call : calls) {
    // Runs with mu held, so EndKept must not reach Keep or Forget, which lock the same mutex.
    ServerCall::EndKept(*call);
  }
}

}  // namespace dmzproxy::gateway::detail
