#pragma once

// ReplyBudget: what one listener's callers make the proxy hold of the replies to them, per
// incoming connection and for the listener, kept bounded by backpressure rather than refusal.
//
// gRPC C++ holds every reply until the caller's flow control lets it out, and it reads an
// upstream answer whole, up to the receive limit, once a read is posted. So a forwarded call
// passes through the budget:
// - it starts its upstream call at once, however many calls are in flight, while its
//   connection's answers that wait for room stay within what its room holds and the listener's
//   calls in flight within their bound (Open); otherwise it keeps its request and queues, by
//   connection in turn and within a connection by upstream (Queue), and a call past the queue's
//   bounds is refused, or takes the place of the newest call of a connection that has more queued
//   (calls, or bytes at the bound on bytes). One start rule (policy::StartOf) decides for a new
//   call, a queued one and one that takes a place;
// - its answer is read only once the budget admits it (Admit, Wait): admission reserves room for
//   an answer of the receive limit, and the answer, once read, holds its own size instead until
//   gRPC has sent it (Measured, Hold, Release). A call that finds no room waits, its answer left in
//   the upstream's flow-control window, and waiting calls are admitted by connection in turn.
// Who may read, who is stalled and who pays is replyPolicy.h's. Progress: a connection makes
// progress each time an upstream's answer to it has been sent whole, and each time its caller has
// taken ProgressBytes more than it sent, as its system counts (Sweep), less what the proxy sent
// for calls of it that ended without an upstream's answer (EndedBare).
// - A connection that holds replies and makes no progress for SendLimit loses every call: its
//   held replies, its answers in reading, its opened and its queued calls end ResourceExhausted.
// - While calls wait for the listener's room, connections that have made no progress for
//   PayLimit pay the same way, the one holding the most first.
// - A connection that lost its calls gets no new room while others want it, until it makes
//   progress; waiting after that for SendLimit, its calls end too.
// No other rule ends a call, however long its upstream takes, and none refuses one but the queue's
// bounds. Replies that the serving
// layer makes itself are held without admission.
//
// A connection is told apart by its peer text. Thread-safe. No gRPC operation runs under the
// budget's lock: the calls it ends are cancelled, and the tickets it wakes woken, after it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

#include "pkg/gateway/intrusive.h"
#include "pkg/gateway/peerSockets.h"
#include "pkg/gateway/replyPolicy.h"

struct grpc_call;

namespace dmzproxy::gateway {

// The traffic of the connection of a peer text; none when unknown.
using TrafficOf = std::function<std::optional<PeerTraffic>(const std::string& peer)>;

class ReplyBudget final {
  struct Connection;
  // One upstream's calls of this listener, counted as the listener's are, and of those the calls
  // of connections that owe (policy::Owes), which its bound counts. A ticket counted in none of
  // these touches it no more, so an entry with all at zero may go.
  struct Upstream {
    size_t inFlight = 0;
    size_t live = 0;
    size_t queued = 0;
    size_t owedInFlight = 0;
    size_t gone = 0;  // Gone tickets
  };

 public:
  // `nowNs` is a monotonic clock in nanoseconds; empty means std::chrono::steady_clock. The time
  // limits apply only when Sweep is called (ReplySweeper calls it).
  explicit ReplyBudget(ReplyBounds bounds = {}, std::function<int64_t()> nowNs = {});
  // Requires: no ticket is in the budget any more.
  ~ReplyBudget() = default;
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  const ReplyBounds& Bounds() const { return bounds; }

  enum class State {
    Idle,     // not in the budget
    Queued,   // waiting to start its upstream call, its request kept
    Opened,   // its upstream call has started; its answer is not being read
    Waiting,  // opened, and its answer has come and waits for room
    Reading,  // admitted: room is reserved for its answer
    Holding,  // holds the bytes of a reply not yet sent
    Ended,    // the budget ended its call (EndedWith says how); it stays so
    Gone,     // its caller has gone while its upstream call is open: it counts for its connection
              // alone (policy::Connection::Gone) until released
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
    friend struct IntrusiveList<Ticket>;
    ReplyBudget* owner = nullptr;      // set when first in the budget; touched by its call only
    Connection* connection = nullptr;  // the rest: guarded by the owner's lock
    grpc_call* call = nullptr;
    State state = State::Idle;
    size_t bytes = 0;     // held, reserved while reading, or the request's while queued
    bool answer = false;  // holding: an upstream's answer, not a reply the proxy made itself
    // Its upstream call is open: from Opened until it is held or released, whatever ends it.
    bool inFlight = false;
    bool owed = false;             // counted in its upstream's calls of connections that owe
    Upstream* upstream = nullptr;  // set by Open and Queue
    uint64_t seq = 0;              // queued: its place in the order calls were queued
    std::function<void()> wake;
    // Once woken: its wake, run once the budget's lock is released, and the next ticket woken
    // by the same step.
    std::function<void()> waking;
    Ticket* wokenNext = nullptr;
    std::shared_ptr<const grpc::Status> ended;
    // The connection's list this ticket is on.
    Ticket* prev = nullptr;
    Ticket* next = nullptr;
  };

  // Lets a forwarded call of connection `peer` to `upstream` start its upstream call now, when the
  // start rule lets it (a call that only its upstream's bound holds back is not ahead of calls to
  // other upstreams): Opened, true. Otherwise records nothing and returns false. Requires: `ticket`
  // is Idle, and `call` stays valid until `ticket` is released.
  bool Open(const std::string& peer, grpc_call* call, Ticket& ticket,
            const void* upstream = nullptr);

  // Queues the call, whose request is `requestBytes` long, to start its upstream call. `wake`
  // runs exactly once, on any thread (inside this call too), outside the budget's lock, once the
  // ticket is Opened (the call may start its upstream call) or Ended (refused at the queue's
  // bounds, or ended since); the ticket's owner keeps it alive until then. Requires: as Open.
  void Queue(const std::string& peer, grpc_call* call, size_t requestBytes, Ticket& ticket,
             std::function<void()> wake, const void* upstream = nullptr);

  // Admits the answer of an Opened ticket when its connection and the listener have room and no
  // call of its connection waits ahead of it: reserves room and returns true (Reading).
  // Otherwise changes nothing and returns false.
  bool Admit(Ticket& ticket);

  // Makes an Opened ticket wait for room (Waiting). `wake` runs exactly once, as Queue's does,
  // once the ticket is Reading or Ended. A budget that is closed ends the ticket at once.
  void Wait(Ticket& ticket, std::function<void()> wake);

  // Withdraws a Queued ticket (Idle after) or a Waiting one (Opened after: its upstream call is
  // still open), which will then not be woken; returns the state after, which is another when
  // the ticket was woken meanwhile.
  State StopWaiting(Ticket& ticket);

  // The answer of a Reading ticket has been read, `bytes` long: until it is held or released, its
  // reservation is that much, no longer the receive limit, so that the room goes to the next
  // answer while its call still waits for its upstream's status. Allocates nothing.
  void Measured(Ticket& ticket, size_t bytes) noexcept;

  // Holds `bytes` of a reply that `call` on connection `peer` hands to gRPC: a Reading ticket's
  // reservation becomes those bytes, an Opened or Idle ticket holds them without admission; a
  // reply of no bytes holds nothing. `ahead`, when given, is set to the bytes the connection held
  // before. Returns false and holds nothing when the budget has ended the call. On an exception
  // nothing changes.
  bool Hold(const std::string& peer, size_t bytes, grpc_call* call, Ticket& ticket,
            size_t* ahead = nullptr);

  // Returns what `ticket` holds or reserves, or withdraws it from wherever it is; `sent` says
  // that its reply has been sent whole, which is progress when it is an upstream's answer (one
  // that was Opened or Reading before it was held). Idle after, unless Ended. Allocates nothing.
  void Release(Ticket& ticket, bool sent) noexcept;

  // Its caller has gone: the ticket leaves every list and count at once, but for its connection's
  // count of gone calls while its upstream call is still open (Gone until released; Idle when
  // none was open). An Ended ticket stays as it is until released. Allocates nothing.
  void Leave(Ticket& ticket) noexcept;

  // Notes that a call of connection `peer` has ended without an upstream's answer, `bytes` of its
  // status or of a reply of the proxy's own sent: that much of what its caller's system
  // acknowledges next is not counted as taken.
  void EndedBare(const std::string& peer, size_t bytes) noexcept;

  State StateOf(const Ticket& ticket) const;
  // The status that the budget ended the ticket's call with; none unless Ended.
  std::optional<grpc::Status> EndedWith(const Ticket& ticket) const;

  // Ends every queued and waiting call, and every later one at once: the server is stopping.
  void Close();

  // Records what `traffic` tells of each connection that has calls in the budget, then applies
  // the time limits as of now.
  void Sweep(const TrafficOf& traffic);

  struct Usage {
    size_t Unsent = 0;    // bytes of replies held
    size_t Reserved = 0;  // bytes reserved for answers in reading
    size_t Reading = 0;   // answers in reading
    size_t Opened = 0;    // calls open upstream and not reading, the waiting ones included
    size_t Waiting = 0;   // calls whose answer waits for room
    size_t Queued = 0;    // calls waiting to start their upstream call
  };
  // For connection `peer`, and for the listener.
  Usage Of(const std::string& peer) const;
  Usage Total() const;

 private:
  using List = IntrusiveList<Ticket>;
  // What a connection's caller took by one sweep: for its pace.
  struct Sample {
    int64_t atNs = 0;
    int64_t net = 0;     // acknowledged less received, as its system counts
    uint64_t whole = 0;  // bytes of replies sent whole
  };
  static constexpr size_t kSamples = 32;
  // A connection's queued calls to one upstream, oldest first.
  struct Lane {
    List queued;
  };
  struct Connection {
    std::string peer;
    size_t unsent = 0;
    size_t reserved = 0;
    size_t queuedCalls = 0;
    size_t queuedBytes = 0;
    List held, reading, opened, waiting;  // `opened` excludes the waiting ones
    // Its queued calls, by upstream: a call that only its upstream's bound holds back is ahead of
    // none to others, however many wait. Only non-empty lanes are kept.
    std::unordered_map<const Upstream*, Lane> lanes;
    int64_t sinceNs = 0;  // the last progress, or when it began holding or lost its calls
    int64_t progressNs = INT64_MIN;  // the last progress
    bool paid = false;
    bool owes = false;       // policy::Owes, as last refreshed: its live calls are owed
    bool abandoned = false;  // calls of it ended while their answers waited, since its progress
    bool answered = false;   // an upstream's answer has been read for it
    size_t answerBytes = 0;  // the largest of them
    // Its traffic: known when its system tells; `net` as of the last sweep, and `mark` as of its
    // last progress or when it began holding. What the proxy sent for calls of it that ended
    // without an upstream's answer is left out of `net` (`discount`) as it is taken: their
    // statuses are not replies that the caller took.
    bool known = false;
    int64_t net = 0;
    int64_t seenNet = 0;   // as its system counted at the last sweep
    int64_t discount = 0;  // left out of `net`
    size_t bareBytes = 0;  // sent for such calls and not yet left out
    std::optional<int64_t> mark;
    uint64_t whole = 0;
    Sample samples[kSamples];
    size_t sampled = 0;  // samples taken, the newest at (sampled - 1) % kSamples
    // The sample that its pace is measured from.
    int64_t refNet = 0;
    uint64_t refWhole = 0;
    RingLink<Connection> turn[3];  // in `waitingRing`, in `queuedRing`, in `fewRing`
    size_t place[2] = {};          // in `mostCalls`, in `mostBytes`
    size_t gone = 0;               // its Gone tickets, and by upstream
    std::unordered_map<const Upstream*, size_t> goneAt;
    bool Empty() const {
      return held.Empty() && reading.Empty() && opened.Empty() && waiting.Empty() &&
             queuedCalls == 0 && gone == 0;
    }
  };

  // The tickets that one step has woken and the calls it has ended. Declared before the step's
  // lock, so that their wakes and cancellations run once it is released, however the step ends.
  struct Aftermath {
    Ticket* woken = nullptr;  // in the order woken
    Ticket** wokenTail = &woken;
    // Each with a reference of ours.
    std::vector<std::pair<grpc_call*, std::shared_ptr<const grpc::Status>>> cancels;
    Aftermath() = default;
    Aftermath(const Aftermath&) = delete;
    Aftermath& operator=(const Aftermath&) = delete;
    ~Aftermath();
  };

  // Requires: lock held, for all below.
  Connection& connectionOf(const std::string& peer);
  // Erases `c` once it has no tickets, unless it lost its calls or made progress (Sweep forgets
  // it later).
  void eraseIfDone(Connection& c);
  size_t takenOf(const Connection& c) const;
  policy::Connection figuresOf(const Connection& c) const;
  // The listener as connection `c` sees it (null: as none does), with the figures of `upstream`
  // when one is given.
  policy::Listener listenerFigures(const Connection* c, const Upstream* upstream = nullptr) const;
  bool mayRead(const Connection& c) const;
  void setPaid(Connection& c, bool paid);
  // An upstream's answer of `bytes` has been read for `c`: its largest so far counts.
  static void noteAnswer(Connection& c, size_t bytes) noexcept;
  void reserve(Connection& c, Ticket& t);
  // Puts `t` on `c`'s list for `state`, and counts it.
  void listIn(Connection& c, Ticket& t, State state);
  // Takes `t` off its list, and counts it out; its state stays.
  void unlist(Ticket& t);
  // Counts `t` in flight or out of it, and live or not, for the listener and for its upstream.
  void countInFlight(Ticket& t, bool flying);
  void countLive(Ticket& t, bool counted);
  // Counts `t`, whose caller has gone while its upstream call is open, for `c` and its upstream
  // alone, or no more; false when that cannot be counted (out of memory).
  bool countGone(Connection& c, Ticket& t, bool gone) noexcept;
  // Counts `t` among its upstream's calls of connections that owe, or not.
  void countOwed(Ticket& t, bool owed);
  // Records whether `c` owes now, and counts its live calls so.
  void refreshOwes(Connection& c);
  // Makes `t` Idle, out of its connection, which goes once it has no tickets.
  void leave(Ticket& t);
  // Keeps `c` in each ring exactly while it has tickets of that ring's kind.
  void refreshRings(Connection& c);
  // Admits waiting answers while there is room, and starts queued calls as the start rule lets
  // them, each by connection in turn. Allocates nothing.
  void pump(Aftermath& after);
  void admitWaiting(Aftermath& after);
  void startQueued(Aftermath& after);
  // Starts the queued calls of `c` that the start rule lets start, oldest first.
  void startOwn(Connection& c, Aftermath& after);
  // Opens `t`, queued, and wakes it.
  void startNow(Connection& c, Ticket& t, Aftermath& after);
  // The start rule applied to each of `c`'s lanes: the oldest of their first calls that may start,
  // or null when none may, or when what holds one back holds them all. `placeTaken`: as for a call
  // that takes a place, the listener's bound on calls in flight set aside.
  Ticket* nextToStart(const Connection& c, bool placeTaken) const;
  // `c`'s figures for its call to `u`, a new one (`t` null) or `t`, the first of its lane: Behind
  // when a call of `c` to `u` is queued before it, or an older one to another upstream may start.
  policy::Connection figuresFor(const Connection& c, const Upstream& u, const Ticket* t,
                                bool placeTaken) const;
  // The start rule for a call of `c` to `u` (see figuresFor) that carries `requestBytes` more.
  policy::Start startOf(const Connection& c, const Upstream& u, const Ticket* t,
                        size_t requestBytes) const;
  // `c`'s newest queued call. Requires: it has one.
  Ticket* newestQueued(const Connection& c) const;
  // Ends `t`, of `c`, with `status`: its call is cancelled (`cancel`), or its wake runs, after
  // the lock. With `cancel`, room for one more cancellation is reserved in `after`. Never throws.
  void end(Connection& c, Ticket& t, const std::shared_ptr<const grpc::Status>& status, bool cancel,
           Aftermath& after) noexcept;
  // Ends every ticket of `c` with `why` ("reply not sent: " or "call ended: " before it); `c`
  // gets no room while others want it until it makes progress.
  void takeBack(Connection& c, const std::string& why, int64_t nowNs, Aftermath& after);
  void progress(Connection& c, int64_t nowNs);
  void observe(Connection& c, const std::optional<PeerTraffic>& seen, int64_t nowNs);
  std::string refusal(const Connection& c) const;
  // Ends the newest waiting answer of the connection that has most, so that a call of `c` to
  // `upstream` (`t`, or a new one when null) may start (policy::TakesPlaceOf); false when none is
  // so ended.
  bool takePlace(Connection& c, const Upstream& upstream, const Ticket* t, Aftermath& after);
  static void wakeUp(Ticket& t, Aftermath& after) noexcept;

  // Set at construction, then read-only.
  const ReplyBounds bounds;
  const std::function<int64_t()> nowNs;

  mutable std::mutex lock;  // guards everything below, and every ticket in the budget
  std::unordered_map<std::string, Connection> connections;
  // By the key callers give; Sweep forgets those with no calls.
  std::unordered_map<const void*, Upstream> upstreams;
  // Connections with answers waiting for room, and with queued calls, by turn.
  IntrusiveRing<Connection, 0> waitingRing;
  IntrusiveRing<Connection, 1> queuedRing;
  // Of those, the ones with few calls in flight: past the listener's bound on calls in flight, only
  // their calls may start (policy::FewInFlight).
  IntrusiveRing<Connection, 2> fewRing;
  // Connections with queued calls, the one with the most calls, and with the most bytes, on top:
  // who pays at the queue's bounds.
  IntrusiveHeap<Connection, 0, &Connection::queuedCalls> mostCalls;
  IntrusiveHeap<Connection, 1, &Connection::queuedBytes> mostBytes;
  uint64_t queueSeq = 0;     // calls queued so far
  size_t unpaidWaiting = 0;  // connections in waitingRing that have not paid
  size_t unsent = 0;
  size_t reserved = 0;
  size_t inFlight = 0;  // tickets whose upstream call is open (Ticket::inFlight)
  size_t live = 0;      // tickets on the Opened, Waiting and Reading lists
  size_t queued = 0;
  size_t queuedBytes = 0;
  size_t active = 0;  // connections with tickets
  bool closed = false;
  int64_t lastNowNs = 0;  // the clock as last read, for a step whose reading of it failed
};

}  // namespace dmzproxy::gateway
