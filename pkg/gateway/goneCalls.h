#pragma once

// GoneCalls: the calls of one Server whose callers have gone while their upstream calls go on,
// until those end. They count in no bound of the reply budget, only in this one: past
// kMaxGoneCallsPerListener, and once the server stops, an upstream call is reset at once instead
// of at its connection's pace, so that neither memory nor stopping waits on them. Thread-safe.

#include <mutex>
#include <unordered_set>

namespace dmzproxy::gateway::detail {

class ServerCall;

class GoneCalls final {
 public:
  GoneCalls() = default;
  GoneCalls(const GoneCalls&) = delete;
  GoneCalls& operator=(const GoneCalls&) = delete;

  // Keeps `call` until Forget; false, keeping nothing, when closed or full.
  bool Keep(ServerCall* call);
  void Forget(ServerCall* call);
  // Ends every kept call's upstream call now; Keep refuses from here on.
  void Close();

  // Held by a kept call while it sets its reset's alarm, so that Close sees the alarm.
  std::mutex& Lock() const { return mu; }
  // Requires: Lock() held.
  bool Closed() const { return closed; }

 private:
  mutable std::mutex mu;
  std::unordered_set<ServerCall*> calls;
  bool closed = false;
};

}  // namespace dmzproxy::gateway::detail
