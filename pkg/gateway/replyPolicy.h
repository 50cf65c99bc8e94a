#pragma once

// The reply budget's policy: who may read an answer, who may start an upstream call, who is
// stalled, who pays. Pure functions of what the budget knows of a connection and of its listener
// at one moment; the budget (replyBudget.h) keeps the figures and applies the decisions.
//
// A connection's room follows what its caller takes: what it has taken over the last pace window,
// scaled to the send limit, at least one answer and at most its bound. A caller that takes
// 2.5 MB/s may hold about 25 MB, which it drains within the send limit; one that only makes the
// proxy acknowledge its control frames, or fills its receive buffer once, earns one answer's room.
// While calls wait for room, a connection that holds its fair share of the listener, or has held a
// reply untaken for the pay limit, reads no more until it holds less; a quarter of the listener is
// kept from connections that hold replies and make no progress. Calls start upstream at once,
// however many are in flight, while the answers that have come and wait for their caller's room
// stay within what that room holds: what waits for a caller is bounded, not what is in flight for
// it. An upstream's bound counts only the calls of connections that owe, whose answers have come
// and wait for them untaken: a caller whose answers have not come yet owes nothing, however long
// its upstream takes, and one that reads is held back by no upstream's bound. One that makes no
// progress loses its calls at the send limit, and pays for those who wait once it has made none for
// the pay limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pkg/gateway/limits.h"

namespace dmzproxy::gateway {

struct ReplyBounds {
  size_t PerConnection = kMaxUnsentReplyBytesPerConnection;
  size_t PerListener = kMaxUnsentReplyBytesPerListener;
  // What an answer in reading is counted at until its size is known.
  size_t AnswerReserve = kMaxUpstreamAnswerBytes;
  std::chrono::milliseconds SendLimit = kReplySendLimit;
  std::chrono::milliseconds PayLimit = kReplyPayLimit;
  size_t ProgressBytes = kReplyProgressBytes;
  std::chrono::milliseconds PaceWindow = kReplyPaceWindow;
  // What an answer that waits for room is counted at against its connection's room.
  size_t WaitingAnswerBytes = kWaitingAnswerBytes;
  size_t InFlightPerListener = kMaxCallsInFlightPerListener;
  size_t InFlightPerUpstream = kMaxCallsInFlightPerUpstream;
  size_t FewCallsInFlight = kFewCallsInFlight;
  size_t GonePerConnection = kMaxGoneCallsPerConnection;
  size_t QueuedPerListener = kMaxQueuedCallsPerListener;
  size_t QueuedBytesPerListener = kMaxQueuedRequestBytesPerListener;
};

namespace policy {

// One connection, as the budget sees it.
struct Connection {
  size_t Unsent = 0;    // bytes of replies held, handed to gRPC and not yet sent
  size_t Reserved = 0;  // bytes reserved for its answers in reading
  size_t Reading = 0;   // answers in reading
  size_t Opened = 0;    // calls whose upstream call has started, not yet reading
  size_t Waiting = 0;   // of those, calls whose answer has come and waits for room
  size_t Queued = 0;    // calls waiting to start their upstream call
  // A call of it queued before the call in question may not be overtaken by it: one to the same
  // upstream, or one to another that its upstream's bound alone does not hold back.
  bool Behind = false;
  // What its caller has taken over the last pace window: bytes acknowledged beyond those it sent,
  // or, where its system does not tell, replies sent whole.
  size_t Taken = 0;
  // What one more answer of it is counted at against its room: the largest of its recent answers,
  // and until it has had one, AnswerReserve.
  size_t AnswerBytes = 0;
  // Its last progress, or when it began holding replies or paid; nanoseconds.
  int64_t SinceNs = 0;
  // Its last progress alone; INT64_MIN before its first.
  int64_t ProgressNs = INT64_MIN;
  // It has paid, or lost its calls, and has made no progress since.
  bool Paid = false;
  // Calls of it have ended while their answers waited for room, each costing its upstream a
  // stream reset, and it has made no progress since.
  bool Abandoned = false;
  // Calls whose caller has gone while their upstream calls are open, to the upstream in question
  // when there is one: they count in no bound but these, which hold back only this connection's
  // calls, to that upstream.
  size_t Gone = 0;
};

// The listener, its connections together.
struct Listener {
  size_t Unsent = 0;
  size_t Reserved = 0;
  size_t InFlight = 0;  // calls whose upstream call is open, reading or not
  size_t Live = 0;      // of those, the calls that the bounds have not ended
  // Calls in flight to the upstream the call in question goes to, of connections that owe (Owes):
  // what its bound counts.
  size_t UpstreamInFlight = 0;
  size_t Queued = 0;
  size_t QueuedBytes = 0;
  // Connections that hold, reserve or wait for anything.
  size_t Active = 0;
  // Calls of other connections wait for room: admission is by fair share; and some of those
  // connections have not paid.
  bool OthersWait = false;
  bool UnpaidOthersWait = false;
  // The moment the figures are of, in nanoseconds.
  int64_t NowNs = 0;
};

// The room of `c`: what its caller has taken, scaled from the pace window to the send limit,
// never less than one answer nor more than its bound.
size_t RoomOf(const Connection& c, const ReplyBounds& bounds);

// What each connection may hold before it reads more, while others wait for room: the listener's
// bound divided by the connections that hold or want room, never less than one answer.
size_t ShareOf(const Listener& l, const ReplyBounds& bounds);

// `c` has room of its own for one more answer in reading: it holds and reserves nothing, or the
// answer fits its bound and its room, and while others wait, it holds less than its share and has
// not held replies untaken for the pay limit. One that has paid has none while others that have
// not want room.
bool OwnRoom(const Connection& c, const Listener& l, const ReplyBounds& bounds);

// What room of the listener `c` may take: all of it unless it holds a reply and has made no
// progress within the pay limit (0), three quarters then (1), and none while others want room once
// it has paid (2, see OwnRoom). A connection that holds nothing, whose answers have not come or
// wait for the relay's reads, takes from the whole: callers that read never keep it out.
int RankOf(const Connection& c, const Listener& l, const ReplyBounds& bounds);

// The listener has room for one more answer in reading of a connection of `rank`: it holds and
// reserves nothing, or the answer fits its bound. A quarter of the bound is kept for connections
// of rank 0, so that callers that take their replies find room however many others do not.
bool ListenerRoom(const Listener& l, const ReplyBounds& bounds, int rank = 0);

enum class Start {
  Now,     // start the upstream call now
  Queue,   // keep the request; start once there is room
  Refuse,  // the queue is full
};

// What holds a call back from starting upstream.
enum class Held {
  No,
  ByUpstream,  // its upstream's bound alone: its connection's calls to others may start
  ByListener,  // the listener's bounds, or its connection's own: no call of its connection starts
};

// The start rule, which every path that starts a call asks (a new call, a queued one, one that
// takes a place): what to do with the call of `c` carrying `requestBytes`. It starts now when it
// is not Behind and MayStart; otherwise it queues, within the queue's bounds: twice the count
// bound for a caller that reads, or that has read and has few calls in flight. A call already
// queued has its bytes counted: it asks with none.
// `c` has made progress within the pay limit.
bool ReadsLately(const Connection& c, const Listener& l, const ReplyBounds& bounds);

Start StartOf(const Connection& c, const Listener& l, size_t requestBytes,
              const ReplyBounds& bounds);

// `c` owes its upstreams: answers have come and wait for it untaken. It has made no progress
// within the pay limit, and it has paid, or it holds a reply that answers wait behind or that it
// has left untaken for the pay limit. Answers that wait while it holds nothing wait for the
// relay's reads. Answers that have not come yet are its upstreams' doing,
// not its caller's: a caller whose answers take long owes nothing.
bool Owes(const Connection& c, const Listener& l, const ReplyBounds& bounds);

// `c` has fewer than FewCallsInFlight calls in flight: it starts against the listener's live calls.
bool FewInFlight(const Connection& c, const ReplyBounds& bounds);

// The listener lets some call start: its calls in flight are under their bound, or its live calls
// under the bound that connections with few calls in flight start against.
bool ListenerStarts(const Listener& l, const ReplyBounds& bounds);

// How many answers of `c` may wait for its room before its new calls queue: as many as its room
// holds at WaitingAnswerBytes each, at least one.
size_t WaitingLimitOf(const Connection& c, const ReplyBounds& bounds);

// What holds a call of `c` back, its connection's order aside (Behind): its waiting answers at
// their limit, or the listener's calls in flight at their bound (ByListener); or, unless `c` has
// made progress within the pay limit, its upstream's calls of connections that owe at their bound
// (ByUpstream). For a connection with fewer than FewCallsInFlight in flight, the listener's live
// calls count, against an eighth more (at least one), and no upstream's bound holds it back. One
// that has abandoned calls, a caller whose calls end while their answers wait, has one call open
// upstream at a time until it makes progress, so that few upstream streams are reset for it.
Held HeldBy(const Connection& c, const Listener& l, const ReplyBounds& bounds);

// Nothing holds a call of `c` back, its connection's order aside.
bool MayStart(const Connection& c, const Listener& l, const ReplyBounds& bounds);

// At the listener's bound on calls in flight, the next call of `c` (one not Behind) that the start
// rule, the listener's bound set aside, lets start takes the place of the newest waiting answer of
// `other`, the connection with the most of them, while `c` has fewer calls in flight than its share
// of the bound (the bound over the connections with calls) and `other` more, and has held a reply
// untaken for the pay limit: the peer that holds the most pays, not the next caller. Only a
// connection that has made progress within the pay limit, or has nothing in flight, so takes a
// place: a caller that reads never pays, and callers that take nothing cannot take each other's
// places by the thousand.
bool TakesPlaceOf(const Connection& c, const Connection& other, const Listener& l,
                  const ReplyBounds& bounds);

// `c` has held replies, or had answers waiting or calls queued after it paid, and made no progress
// for the send limit: it loses every call. Calls in flight alone never count: their upstream takes
// its time, not their caller.
bool Expired(const Connection& c, int64_t nowNs, const ReplyBounds& bounds);

// Who pays while calls wait for the listener's room: of the connections that hold replies and
// have made no progress for the pay limit, the ones holding the most first, as many as make room
// for one more answer of any rank, and none unless such connections hold half the listener or
// more. Returns indexes into `connections`.
std::vector<size_t> Payers(const std::vector<Connection>& connections, const Listener& l,
                           int64_t nowNs, const ReplyBounds& bounds);

}  // namespace policy
}  // namespace dmzproxy::gateway
