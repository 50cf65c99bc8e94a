#pragma once

// ReplyBudget: what one listener's callers make the proxy hold of the replies to them, per
// incoming connection and for the listener, kept bounded by backpressure rather than refusal.
//
// gRPC C++ holds every reply until the caller's flow control lets it out, and it reads an
// upstream answer whole, up to the receive limit, once a read is posted. So a forwarded call's
// answer is read only once the budget admits it:
// - admission reserves room for an answer of the receive limit (AnswerReserve); the answer, once
//   read, holds its own size instead, until gRPC has sent it (Hold, Release);
// - room is what the connection's bound and the listener's bound leave: a connection or a
//   listener that holds nothing always has room for one answer;
// - a call that finds no room waits, its answer left in the upstream's flow-control window, and
//   is admitted once room frees: in the order the calls came, each as its own connection's bound
//   allows.
// Time limits count progress. A connection makes progress each time one of its replies has been
// sent, and each time its peer has taken ProgressBytes more of what was sent to it (the budget
// looks at each connection that holds replies as it applies the time limits); one that starts
// holding replies starts its clock then.
// - A connection that holds replies and has made no progress for SendLimit loses its held
//   replies, its answers in reading and its waiting calls: they end ResourceExhausted.
// - While calls wait for the listener's room, connections that have made no progress since they
//   began holding replies, PayLimit ago or more, pay the same way, the one holding the most
//   first, as long as what they hold makes room for the first waiting call.
// No other rule ends a call, so a connection that takes replies or bytes is only ever slowed,
// and no connection's calls end for what other connections hold. Replies that the serving layer
// makes itself are held without admission.
//
// A connection is told apart by its peer address. Thread-safe. A thread of its own applies the
// time limits, unless the budget is made without one (tests call Sweep).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include <grpcpp/support/status.h>

#include "pkg/gateway/limits.h"

struct grpc_call;

namespace dmzproxy::gateway {

struct ReplyBounds {
  size_t PerConnection = kMaxUnsentReplyBytesPerConnection;
  size_t PerListener = kMaxUnsentReplyBytesPerListener;
  // What an answer in reading is counted at until its size is known.
  size_t AnswerReserve = kMaxUpstreamAnswerBytes;
  std::chrono::milliseconds SendLimit = kReplySendLimit;
  std::chrono::milliseconds PayLimit = kReplyPayLimit;
  size_t ProgressBytes = kReplyProgressBytes;
};

// The bytes that the peer of a connection, named as gRPC names a call's peer, has taken so far;
// none when unknown.
using TakenBytes = std::function<std::optional<uint64_t>(const std::string& peer)>;

class ReplyBudget final {
  struct Connection;

 public:
  // `nowNs` is a monotonic clock in nanoseconds; empty means std::chrono::steady_clock. Without
  // `sweeper`, the time limits apply only when Sweep is called. `taken` tells what peers have
  // taken; empty means PeerBytesTaken (peerSockets.h).
  explicit ReplyBudget(ReplyBounds bounds = {}, std::function<int64_t()> nowNs = {},
                       bool sweeper = true, TakenBytes taken = {});
  // Requires: no ticket is in the budget any more.
  ~ReplyBudget();
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  enum class State {
    Idle,     // not in the budget
    Waiting,  // waiting for room for its answer
    Reading,  // admitted: room is reserved for its answer
    Holding,  // holds the bytes of a reply not yet sent
    Ended,    // the budget ended its call (EndedWith says how); it stays so
  };

  // One call's place in the budget. Owned by its call, whose grpc_call it names; the budget
  // keeps its address, so it is neither copied nor moved. Its destruction releases it.
  class Ticket final {
   public:
    Ticket() = default;
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

   private:
    friend class ReplyBudget;
    ReplyBudget* owner = nullptr;      // set when first in the budget; touched by its call only
    Connection* connection = nullptr;  // the rest: guarded by the owner's lock
    grpc_call* call = nullptr;
    State state = State::Idle;
    size_t bytes = 0;    // held, or reserved while reading
    uint64_t order = 0;  // waiting: the order of arrival
    std::function<void()> wake;
    // Once woken: its wake, run once the budget's lock is released, and the next ticket woken
    // by the same step.
    std::function<void()> waking;
    Ticket* wokenNext = nullptr;
    std::optional<grpc::Status> ended;
    // The connection's list this ticket is on.
    Ticket* prev = nullptr;
    Ticket* next = nullptr;
  };

  // Admits an answer of `call` on connection `peer` when there is room and no call waits ahead
  // of it: reserves room and returns true (Reading). Otherwise records nothing and returns false.
  // Requires: `ticket` is Idle, and `call` stays valid until `ticket` is released.
  bool Admit(const std::string& peer, grpc_call* call, Ticket& ticket);

  // Queues `ticket` for room (Waiting). `wake` runs exactly once, on any thread (inside this
  // call too), once the ticket is Reading or Ended, and outside the budget's lock; the ticket's
  // owner keeps it alive until then. A budget that is closed ends the ticket at once
  // (Unavailable).
  // Requires: `ticket` is Idle, and `call` stays valid until `ticket` is released.
  void Wait(const std::string& peer, grpc_call* call, Ticket& ticket, std::function<void()> wake);

  // Withdraws a Waiting ticket, which becomes Idle and will not be woken; returns the state
  // after, which is another when the ticket was woken meanwhile.
  State StopWaiting(Ticket& ticket);

  // Holds `bytes` of a reply that `call` on connection `peer` hands to gRPC: a Reading ticket's
  // reservation becomes those bytes, an Idle ticket holds them without admission; a reply of no
  // bytes holds nothing. `ahead`, when given, is set to the bytes the connection held before.
  // Returns false and holds nothing when the budget has ended the call. On an exception nothing
  // changes.
  bool Hold(const std::string& peer, size_t bytes, grpc_call* call, Ticket& ticket,
            size_t* ahead = nullptr);

  // Returns what `ticket` holds or reserves, or withdraws it from waiting; `sent` says that its
  // reply has been sent. Idle after, unless Ended.
  void Release(Ticket& ticket, bool sent) noexcept;

  State StateOf(const Ticket& ticket) const;
  // The status that the budget ended the ticket's call with; none unless Ended.
  std::optional<grpc::Status> EndedWith(const Ticket& ticket) const;

  // Ends every waiting call, and every later one at once: the server is stopping.
  void Close();

  // Applies the time limits as of now.
  void Sweep();

  struct Usage {
    size_t Unsent = 0;    // bytes of replies held
    size_t Reserved = 0;  // bytes reserved for answers in reading
    size_t Reading = 0;   // answers in reading
    size_t Waiting = 0;   // calls waiting for room
  };
  // For connection `peer`, and for the listener.
  Usage Of(const std::string& peer) const;
  Usage Total() const;

 private:
  // An intrusive list of tickets.
  struct List {
    Ticket* head = nullptr;
    Ticket* tail = nullptr;
    size_t size = 0;
    void PushBack(Ticket* t);
    void Remove(Ticket* t);
    bool Empty() const { return size == 0; }
  };
  struct Connection {
    std::string peer;
    size_t unsent = 0;
    size_t reserved = 0;
    List held, reading, waiting;
    // The last progress, or when the connection started holding replies.
    int64_t since = 0;
    // It has made progress since it started holding replies.
    bool took = false;
    // What its peer had taken at its last progress, or when first looked at.
    std::optional<uint64_t> takenMark;
    // Its key in `ready`, when it is there.
    std::optional<uint64_t> readyAt;
    bool Empty() const { return held.Empty() && reading.Empty() && waiting.Empty(); }
  };

  // The tickets that one step has woken. Declared before the step's lock, so that their wakes
  // run once it is released, whichever way the step ends.
  struct Woken {
    Ticket* head = nullptr;
    Woken() = default;
    Woken(const Woken&) = delete;
    Woken& operator=(const Woken&) = delete;
    ~Woken();
  };

  // Requires: lock held, for all below.
  Connection& connectionOf(const std::string& peer);
  void eraseIfEmpty(Connection& c);
  bool ownRoom(const Connection& c) const;
  bool listenerRoom() const;
  bool admissible(const Connection& c) const;
  void reserve(Connection& c, Ticket& t);
  void unlist(Ticket& t);
  // Makes `t` Idle, out of its connection, which goes once it has no tickets.
  void leave(Ticket& t);
  // Keeps `c` in `ready` exactly when calls wait on it and its own bound has room.
  void refresh(Connection& c);
  // Admits waiting calls while the listener has room.
  void pump(Woken& woken);
  // Ends every ticket of `c` with `why` ("reply not sent: " or "call ended: " before it) and
  // erases `c`.
  void takeBack(Connection& c, const std::string& why, Woken& woken);
  static void wakeUp(Ticket& t, Woken& woken) noexcept;
  // Records the progress of connections whose peers have taken bytes. Takes the lock itself,
  // and asks `taken` without it.
  void noteTakenBytes(int64_t now);
  void sweepLoop();

  // Set at construction, then read-only.
  const ReplyBounds bounds;
  const std::function<int64_t()> nowNs;
  const TakenBytes taken;

  mutable std::mutex lock;  // guards everything below, and every ticket in the budget
  std::unordered_map<std::string, Connection> connections;
  // The connections whose first waiting call only lacks the listener's room, by its arrival.
  std::set<std::pair<uint64_t, Connection*>> ready;
  size_t unsent = 0;
  size_t reserved = 0;
  uint64_t nextOrder = 1;
  bool closed = false;

  std::mutex sweepLock;  // guards stopping, and orders the wake-ups of sweepWake
  std::condition_variable sweepWake;
  bool stopping = false;
  std::thread sweeper;  // last: it starts once everything above is in place
};

}  // namespace dmzproxy::gateway
