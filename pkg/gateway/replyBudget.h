#pragma once

// ReplyBudget: the reply bytes that the serving layer has handed to gRPC and that have not yet
// been sent, per incoming connection and in total. gRPC C++ holds every reply until the peer's
// flow control lets it out, so a caller that never reads would otherwise make the proxy hold all
// of them; past a bound the reply is dropped and its call ends ResourceExhausted instead. A
// connection is told apart by its peer address. Thread-safe.

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <grpcpp/support/status.h>

namespace dmzproxy::gateway {

class ReplyBudget final {
 public:
  ReplyBudget(size_t perConnection, size_t perProcess)
      : perConnection(perConnection), perProcess(perProcess) {}
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  // The bytes of one reply, held from TryCharge until Release or destruction. Move-only.
  // Requires: the budget outlives it.
  class Charge final {
   public:
    Charge() = default;
    Charge(Charge&& other) noexcept { *this = std::move(other); }
    Charge& operator=(Charge&& other) noexcept;
    ~Charge() { Release(); }
    // Gives the bytes back. Idempotent.
    void Release();

   private:
    friend class ReplyBudget;
    ReplyBudget* budget = nullptr;
    std::string peer;
    size_t bytes = 0;
  };

  // Charges `bytes` to connection `peer` into `charge` (which must hold none) and returns OK.
  // When that would take the connection or the process over its bound, charges nothing and
  // returns ResourceExhausted: "reply of N bytes not sent: the caller has not read M bytes of
  // earlier replies on this connection (limit L)", or "... callers have not read M bytes of
  // replies (limit L)" for the process.
  grpc::Status TryCharge(const std::string& peer, size_t bytes, Charge& charge);

  // The bytes charged now: for `peer`, and in total.
  size_t Unsent(const std::string& peer) const;
  size_t Unsent() const { return total.load(); }

 private:
  void release(const std::string& peer, size_t bytes);

  // Connections are spread over shards so that the serving threads rarely share a lock.
  static constexpr size_t kShards = 16;
  struct Shard {
    mutable std::mutex lock;                         // guards unsent
    std::unordered_map<std::string, size_t> unsent;  // only connections with bytes unsent
  };
  Shard& shardOf(const std::string& peer) const;

  const size_t perConnection;
  const size_t perProcess;
  std::atomic<size_t> total{0};
  mutable std::array<Shard, kShards> shards;
};

// The process's budget, with the bounds of limits.h; both listeners share it.
std::shared_ptr<ReplyBudget> ProcessReplyBudget();

}  // namespace dmzproxy::gateway
