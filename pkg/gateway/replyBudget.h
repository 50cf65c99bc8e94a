#pragma once

// ReplyBudget: the reply bytes that one listener has handed to gRPC and that have not yet been
// sent, per incoming connection and in total. gRPC C++ holds every reply until the peer's flow
// control lets it out, so a caller that never reads would otherwise make the proxy hold all of
// them; and it reads each upstream answer whole before the budget sees it, so the answers of a
// connection's forwarded calls are held too. Three bounds:
// - per connection: a reply over it is not charged (its call ends ResourceExhausted), and the
//   connection is full until one of its replies has gone: its calls forwarded and not yet
//   answered end ResourceExhausted, and StartForward refuses its new ones;
// - in total: when a reply does not fit, the connections that hold the most pay first: their
//   replies are taken back and their forwarded calls end (ResourceExhausted), and their bytes
//   count as returned at once; only a caller whose own connection holds the most is refused;
// - in time: a reply held longer than the send limit is taken back the same way.
// A connection is told apart by its peer address. Thread-safe; a thread of its own takes back
// the replies over the send limit.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include <grpcpp/support/status.h>

#include "pkg/gateway/limits.h"

struct grpc_call;

namespace dmzproxy::gateway {

struct ReplyBounds {
  size_t PerConnection = kMaxUnsentReplyBytesPerConnection;
  size_t Total = kMaxUnsentReplyBytesPerListener;
  std::chrono::milliseconds SendLimit = kReplySendLimit;
};

class ReplyBudget final {
 public:
  // `nowNs` is a monotonic clock in nanoseconds; empty means std::chrono::steady_clock.
  explicit ReplyBudget(ReplyBounds bounds = {}, std::function<int64_t()> nowNs = {});
  // Requires: no Charge outlives the budget.
  ~ReplyBudget();
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  // The bytes of one reply (TryCharge), or one forwarded call awaiting its answer
  // (StartForward): held until Release, destruction, or until the budget takes it back.
  // Move-only. Requires: the budget outlives it.
  class Charge final {
   public:
    Charge() = default;
    Charge(Charge&& other) noexcept { *this = std::move(other); }
    Charge& operator=(Charge&& other) noexcept;
    ~Charge() { Release(); }
    // Gives the bytes back, unless the budget took them back already. Idempotent.
    void Release() noexcept;

   private:
    friend class ReplyBudget;
    ReplyBudget* budget = nullptr;
    std::string peer;
    uint64_t id = 0;
  };

  // Charges `bytes` to connection `peer` into `charge` (which must hold none) and returns OK;
  // taking the reply back ends `call` (null: a charge without a call). Over the connection's
  // bound it charges nothing and returns ResourceExhausted "reply of N bytes not sent: the caller
  // has not read M bytes of earlier replies on this connection (limit L)". Over the total, the
  // connections holding more than `peer` lose their replies first, most first, until the reply
  // fits; when it still does not: "reply of N bytes not sent: callers have not read M bytes of
  // replies (limit L)". On an exception nothing stays charged.
  // Requires: `call` stays valid until `charge` is released.
  grpc::Status TryCharge(const std::string& peer, size_t bytes, grpc_call* call, Charge& charge);

  // Records into `forward` (which must hold nothing) that `call` of connection `peer` is being
  // forwarded, and returns OK; for a full connection records nothing and returns
  // ResourceExhausted "call not forwarded: the caller has not read M bytes of earlier replies on
  // this connection (limit L)". Until `forward` is released, the budget ends `call` when the
  // connection becomes full ("call ended: ..." with the same words) or pays for others.
  // Requires: `call` stays valid until `forward` is released.
  grpc::Status StartForward(const std::string& peer, grpc_call* call, Charge& forward);

  // The bytes charged now: for `peer`, and in total.
  size_t Unsent(const std::string& peer) const;
  size_t Unsent() const { return total.load(); }

 private:
  struct Held {
    size_t bytes;
    grpc_call* call;
    int64_t since;  // nowNs at the charge
  };
  struct Connection {
    size_t unsent = 0;
    bool full = false;              // a reply was refused since the last one went
    std::map<uint64_t, Held> held;  // by charge id, so the oldest first
    std::unordered_map<uint64_t, grpc_call*> forwarding;
    bool Empty() const { return held.empty() && forwarding.empty(); }
  };
  // Connections are spread over shards so that the serving threads rarely share a lock.
  static constexpr size_t kShards = 16;
  struct Shard {
    mutable std::mutex lock;  // guards connections
    // Only connections that hold bytes or forwarded calls.
    std::unordered_map<std::string, Connection> connections;
  };

  Shard& shardOf(const std::string& peer) const;
  void release(const std::string& peer, uint64_t id) noexcept;
  // Takes back the replies of connections holding more than `own` bytes, most first, until
  // `needed` bytes have come back. Returns the bytes taken back.
  size_t takeBackFromOthers(const std::string& peer, size_t own, size_t needed);
  // Takes back every reply and forwarded call of the connection at `it`, which it erases.
  // Requires: shard.lock held.
  size_t takeBackAll(Shard& shard, std::unordered_map<std::string, Connection>::iterator it);
  // Ends the call of `held` with `message` and returns its bytes to the total.
  void takeBack(const Held& held, const std::string& message) noexcept;
  // Marks `connection` full and ends its forwarded calls. Requires: its shard's lock held.
  void fill(Connection& connection);
  void takeBackExpired();
  void sweep();

  // Set at construction, then read-only.
  const ReplyBounds bounds;
  const std::function<int64_t()> nowNs;

  std::atomic<size_t> total{0};
  std::atomic<uint64_t> nextId{1};
  mutable std::array<Shard, kShards> shards;

  std::mutex sweepLock;  // guards stopping, and orders the wake-ups of sweepWake
  std::condition_variable sweepWake;
  bool stopping = false;
  std::thread sweeper;  // last: it starts once everything above is in place
};

}  // namespace dmzproxy::gateway
