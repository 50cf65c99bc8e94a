/*
 * Checks the reply budget's policy functions against tables of cases that sit on the edges of
 * their rules. Each test fills an array of rows, every row a connection, the listener or a moment
 * around it and the results worked out by hand, then loops over the rows and compares. No budget,
 * socket or clock takes part: time comes in as plain nanosecond figures, so a rule can be tried
 * one nanosecond either side of its limit. The rows share one set of small bounds, save those few
 * that bring their own, and none depends on another, so rows can be added or moved freely.
 */
#include "pkg/gateway/replyPolicy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace dmzproxy::gateway {
namespace {

using namespace std::chrono_literals;
using policy::Connection;
using policy::Listener;
using policy::Start;

// Small bounds, so that each case sits on an edge a reader can check by hand: a pace window's
// take scales by ten to the send limit, a connection's bound is two and a half answers, and its
// least room holds two waiting answers.
constexpr ReplyBounds kBounds{
    .PerConnection = 100,
    .PerListener = 200,
    .AnswerReserve = 40,
    .SendLimit = 1000ms,
    .PayLimit = 100ms,
    .ProgressBytes = 10,
    .PaceWindow = 100ms,
    .WaitingAnswerBytes = 20,
    .InFlightPerListener = 4,
    .InFlightPerUpstream = 2,
    .FewCallsInFlight = 1,
    .QueuedPerListener = 3,
    .QueuedBytesPerListener = 100,
};

// Sets the two spans whose ratio turns what a caller took into its room. 2000 ms over 100 ms
// scales by 20, so 3 taken gives 60; 1000 ms over 200 ms scales by 5, so 9 taken gives 45. Both
// results lie between the floor of 40 and the cap of 100; outside these the ratio would not show.
ReplyBounds withPace(std::chrono::milliseconds sendLimit, std::chrono::milliseconds paceWindow) {
  ReplyBounds b = kBounds;
  b.SendLimit = sendLimit;
  b.PaceWindow = paceWindow;
  return b;
}

// Changes what an answer of unknown size counts at and leaves the bounds of 100 and 200 alone, so
// an answer can be made larger than what must hold it. At 250 the room is still capped at 100, the
// connection's bound, while the share rises to 250: the cap wins over the one-answer floor in the
// room, but the share has no cap.
ReplyBounds withReserve(size_t answerReserve) {
  ReplyBounds b = kBounds;
  b.AnswerReserve = answerReserve;
  return b;
}

// Turns a span into the bare count that the time fields of Connection and Listener hold.
// Milliseconds and seconds convert to the parameter's type implicitly because nothing is lost, so
// a bound can be passed as it stands.
constexpr int64_t nanos(std::chrono::nanoseconds d) { return d.count(); }

// Far from zero, so that a rule that reads an absolute time instead of a span shows.
constexpr int64_t kT0 = nanos(3600s);

// Gives the decision as text, so that a failed row reads as "Queue" against "Now" instead of two
// enum values. The switch has no default, which lets a compiler that warns of unhandled
// enumerators point here when Start gains one.
const char* nameOf(Start s) {
  switch (s) {
    case Start::Now:
      return "Now";
    case Start::Queue:
      return "Queue";
    case Start::Refuse:
      return "Refuse";
  }
  // Reached only by a value that no enumerator names, which an enum object can hold; without it
  // control would run off the end of the function, which is undefined.
  return "?";
}

// Asks four functions about the same figures. RoomOf and ShareOf give limits, OwnRoom applies them
// to the connection, and ListenerRoom answers for the listener apart from any connection: with 180
// held in the listener, a connection that holds nothing has room of its own, yet 180 + 40 is over
// 200 and the listener has none.
TEST(ReplyPolicyTest, AdmissionByWhatIsTakenHeldAndShared) {
  // The rows name the fields they set, and C++ wants such names in the order of declaration:
  // moving a field within Connection or Listener can stop these tables from compiling. Fields left
  // out keep the defaults of the header, so a row shows only what matters to it.
  struct Case {
    std::string name;
    Connection c;
    Listener l;
    // Taken times ten, raised to AnswerReserve and cut at PerConnection: 3 gives 30 and so 40, 9
    // gives 90, 11 gives 110 and so 100.
    size_t room;    // RoomOf
    // PerListener over Active in whole numbers, with zero active counted as one and the result
    // raised to one answer: three active give 66, six give 33 and so 40.
    size_t share;   // ShareOf
    // Two sums must fit, each with its own size for an answer. Against the room, answers in
    // reading and the new one count at AnswerBytes; against the bound, Reserved and a whole
    // AnswerReserve count. With 20 held, 40 reserved, one in reading and answers of 10, the room
    // sees 20 + 2 * 10 = 40 and the bound sees 20 + 40 + 40 = 100, just within; one byte more held
    // fails on the bound alone.
    bool own;       // OwnRoom
    bool listener;  // ListenerRoom
    // Stands last so that a row may leave it out and get the common bounds; a member added after
    // it would force rows to spell it out.
    ReplyBounds bounds = kBounds;
  };
  // Rows that hold a reply set SinceNs to kT0 and leave NowNs at zero, so the time held comes out
  // negative and never reaches the pay limit. That keeps the rule on untaken replies out of this
  // table, and lets the rows where others wait test the share alone. An answer of zero bytes must
  // still count for something: 40 held in a room of 40 is refused one.
  const Case cases[] = {
      // The room follows what the caller took over the pace window, times SendLimit/PaceWindow.
      {"took nothing: one answer's room", {}, {}, 40, 200, true, true},
      {"took less than an answer's worth: still one answer", {.Taken = 3}, {}, 40, 200, true, true},
      {"took 9 in the window: 90 by the send limit", {.Taken = 9}, {}, 90, 200, true, true},
      {"took exactly its bound's worth", {.Taken = 10}, {}, 100, 200, true, true},
      {"took one byte over its bound's worth: capped", {.Taken = 11}, {}, 100, 200, true, true},
      {"took without end: capped, no overflow",
       {.Taken = std::numeric_limits<size_t>::max()},
       {},
       100,
       200,
       true,
       true},
      {"twice the send limit doubles the room",
       {.Taken = 3},
       {},
       60,
       200,
       true,
       true,
       withPace(2000ms, 100ms)},
      {"twice the pace window halves it",
       {.Taken = 9},
       {},
       45,
       200,
       true,
       true,
       withPace(1000ms, 200ms)},

      // Own room: a connection that holds and reserves nothing may always read.
      {"holds nothing, while others wait and the listener is full",
       {.AnswerBytes = 40},
       {.Unsent = 180, .Active = 10, .OthersWait = true},
       40,
       40,
       true,
       false},
      {"an answer over both bounds: a connection and a listener holding nothing admit it",
       {},
       {},
       100,
       250,
       true,
       true,
       withReserve(250)},
      {"took nothing, holds one byte: no room for a whole answer",
       {.Unsent = 1, .AnswerBytes = 40, .SinceNs = kT0},
       {.Unsent = 1, .Active = 1},
       40,
       200,
       false,
       true},
      {"took nothing, one answer in reading: no second",
       {.Reserved = 40, .Reading = 1, .AnswerBytes = 40},
       {.Reserved = 40, .Active = 1},
       40,
       200,
       false,
       true},
      {"answers of no bytes still count: held at its room, no more",
       {.Unsent = 40, .AnswerBytes = 0, .SinceNs = kT0},
       {.Unsent = 40, .Active = 1},
       40,
       200,
       false,
       true},
      {"held plus one answer exactly its room",
       {.Unsent = 50, .Taken = 9, .AnswerBytes = 40, .SinceNs = kT0},
       {.Unsent = 50, .Active = 1},
       90,
       200,
       true,
       true},
      {"held plus one answer one over its room",
       {.Unsent = 51, .Taken = 9, .AnswerBytes = 40, .SinceNs = kT0},
       {.Unsent = 51, .Active = 1},
       90,
       200,
       false,
       true},
      // 10 held + (1 reading + 1) * 20 = 50, the room; reserved at 40, it would not fit.
      {"answers in reading count at its answers' size: fits",
       {.Unsent = 10, .Reserved = 40, .Reading = 1, .Taken = 5, .AnswerBytes = 20, .SinceNs = kT0},
       {.Unsent = 10, .Reserved = 40, .Active = 1},
       50,
       200,
       true,
       true},
      {"answers in reading count at its answers' size: one over",
       {.Unsent = 11, .Reserved = 40, .Reading = 1, .Taken = 5, .AnswerBytes = 20, .SinceNs = kT0},
       {.Unsent = 11, .Reserved = 40, .Active = 1},
       50,
       200,
       false,
       true},
      // Against its bound, one more answer counts at AnswerReserve, whatever its answers come to.
      {"held and reserved plus a reserve exactly its bound",
       {.Unsent = 20, .Reserved = 40, .Reading = 1, .Taken = 10, .AnswerBytes = 10, .SinceNs = kT0},
       {.Unsent = 20, .Reserved = 40, .Active = 1},
       100,
       200,
       true,
       true},
      {"held and reserved plus a reserve one over its bound",
       {.Unsent = 21, .Reserved = 40, .Reading = 1, .Taken = 10, .AnswerBytes = 10, .SinceNs = kT0},
       {.Unsent = 21, .Reserved = 40, .Active = 1},
       100,
       200,
       false,
       true},

      // The share: the listener's bound over its active connections, at least one answer.
      {"no active connection counts as one", {}, {.Active = 0}, 40, 200, true, true},
      {"four active: 50 each", {}, {.Active = 4}, 40, 50, true, true},
      {"six active: 33 each is below an answer, so 40", {}, {.Active = 6}, 40, 40, true, true},
      {"others wait: holding one under its share may read",
       {.Unsent = 49, .Taken = 10, .AnswerBytes = 10, .SinceNs = kT0},
       {.Unsent = 100, .Active = 4, .OthersWait = true},
       100,
       50,
       true,
       true},
      {"others wait: holding its share may not",
       {.Unsent = 50, .Taken = 10, .AnswerBytes = 10, .SinceNs = kT0},
       {.Unsent = 100, .Active = 4, .OthersWait = true},
       100,
       50,
       false,
       true},
      {"no one waits: the share does not apply",
       {.Unsent = 50, .Taken = 10, .AnswerBytes = 10, .SinceNs = kT0},
       {.Unsent = 100, .Active = 4},
       100,
       50,
       true,
       true},
      {"the share is on held bytes: what is reserved does not count",
       {.Unsent = 10, .Reserved = 40, .Reading = 1, .Taken = 10, .AnswerBytes = 10, .SinceNs = kT0},
       {.Unsent = 100, .Reserved = 60, .Active = 6, .OthersWait = true},
       100,
       40,
       true,
       true},

      // A connection that has paid waits behind those that have not.
      {"paid, unpaid others wait: no room though it holds nothing",
       {.Paid = true},
       {.Active = 2, .OthersWait = true, .UnpaidOthersWait = true},
       40,
       100,
       false,
       true},
      {"paid, only paid others wait: holds nothing, may read",
       {.Paid = true},
       {.Active = 2, .OthersWait = true},
       40,
       100,
       true,
       true},

      // The listener's room: one more answer at AnswerReserve within its bound.
      {"listener held and reserved plus a reserve exactly its bound",
       {},
       {.Unsent = 100, .Reserved = 60, .Active = 3},
       40,
       66,
       true,
       true},
      {"listener held and reserved plus a reserve one over its bound",
       {},
       {.Unsent = 101, .Reserved = 60, .Active = 3},
       40,
       66,
       true,
       false},
  };
  // The checks are EXPECT, not ASSERT, so a row that fails does not hide the results of those
  // after it.
  for (const auto& c : cases) {
    // Puts the row's name into the message of any check that fails in this pass; the line number
    // alone would be the same for each row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(policy::RoomOf(c.c, c.bounds), c.room);
    EXPECT_EQ(policy::ShareOf(c.l, c.bounds), c.share);
    // Comes after the two limits it depends on, so the first failure in a row tells whether the
    // limit is wrong or the comparison with it.
    EXPECT_EQ(policy::OwnRoom(c.c, c.l, c.bounds), c.own);
    // Asked without a rank, so for rank 0, which may use the whole 200: 100 + 60 + 40 fits
    // exactly, and one byte more does not. The quarter kept from other ranks is tested in
    // RanksStallsAndWaitingAnswers.
    EXPECT_EQ(policy::ListenerRoom(c.l, c.bounds), c.listener);
  }
}

// Calls in flight cost a caller nothing: only answers that wait for its room, and the listener's
// bounds, hold a new call back.
TEST(ReplyPolicyTest, StartQueueOrRefuse) {
  // Each row gives the decision together with what it rests on, so that a call held back by its
  // figures can be told from one held back by its place in line.
  struct Case {
    std::string name;
    Connection c;
    Listener l;
    // Counts only for a call that has to queue: with 100 bytes queued, a call that may start still
    // starts. With 90 queued, 10 reach the bound of 100 and queue, 11 are refused. An empty queue
    // makes no exception for one large request, unlike the room rules, where holding nothing
    // admits an answer of any size.
    size_t requestBytes;
    Start start;
    // MayStart knows nothing of Behind or of the queue's bounds. A call behind one of its own
    // connection may start by this figure and is still queued, or refused when the queue is full;
    // the rows that start now have it true and are not Behind.
    bool mayStart;
  };
  // The listener's figures are set apart from the connection's, not summed from them: 200 calls
  // opened stand beside 3 in flight, so that only the connection's side is tried. With
  // FewCallsInFlight at 1, few means none at all. An eighth of 4 is 0, raised to 1, so such a
  // connection starts while fewer than 5 calls are live, even with 9 in flight, and is held at 5.
  // The queue's count bound of 3 becomes 6 for a caller that reads, or that has read and has few
  // in flight; a ProgressNs of 0 is a real moment, as only INT64_MIN means none.
  const Case cases[] = {
      {"a fresh connection's calls start now, however many are in flight",
       {.Opened = 200},
       {.InFlight = 3, .Live = 3},
       10,
       Start::Now,
       true},
      {"answers in reading and held replies do not hold it back",
       {.Unsent = 100, .Reserved = 40, .Reading = 1},
       {.Unsent = 100, .Reserved = 40, .InFlight = 1, .Live = 1},
       10,
       Start::Now,
       true},
      {"one answer waits, its room holds two: starts now",
       {.Opened = 1, .Waiting = 1},
       {.InFlight = 1, .Live = 1},
       10,
       Start::Now,
       true},
      {"two answers wait, its room holds two: queues",
       {.Opened = 2, .Waiting = 2},
       {.InFlight = 2, .Live = 2},
       10,
       Start::Queue,
       false},
      {"a caller that takes more has room for more waiting answers",
       {.Opened = 4, .Waiting = 4, .Taken = 10},
       {.InFlight = 4 - 1, .Live = 4 - 1},
       10,
       Start::Now,
       true},
      {"calls of it ended while their answers waited: starts while none is open",
       {.Abandoned = true},
       {.InFlight = 3, .Live = 3},
       10,
       Start::Now,
       true},
      {"calls of it ended while their answers waited: one is open, queues",
       {.Opened = 1, .Abandoned = true},
       {.InFlight = 1, .Live = 1},
       10,
       Start::Queue,
       false},
      {"listener one under its bound on calls in flight",
       {},
       {.InFlight = 3, .Live = 3},
       10,
       Start::Now,
       true},
      {"listener at its bound on calls in flight, one of its own in flight: queues",
       {.Opened = 1},
       {.InFlight = 4, .Live = 4},
       10,
       Start::Queue,
       false},
      {"at the bound by calls the bounds ended, nothing of its own in flight: starts",
       {},
       {.InFlight = 9, .Live = 4},
       10,
       Start::Now,
       true},
      {"at the bound by calls the bounds ended, one of its own in flight: queues",
       {.Opened = 1},
       {.InFlight = 9, .Live = 4},
       10,
       Start::Queue,
       false},
      {"listener at its bound, nothing of its own in flight: starts within an eighth more",
       {},
       {.InFlight = 4, .Live = 4},
       10,
       Start::Now,
       true},
      // An upstream's figures count the calls of connections that owe (Owes); callers that have
      // not made progress within the pay limit are held back by them.
      {"its upstream at its bound, the listener under its, one of its own in flight: queues",
       {.Opened = 1},
       {.InFlight = 2, .Live = 2, .UpstreamInFlight = 2},
       10,
       Start::Queue,
       false},
      {"its upstream at its bound, nothing of its own in flight: starts within an eighth more",
       {},
       {.InFlight = 2, .Live = 2, .UpstreamInFlight = 2},
       10,
       Start::Now,
       true},
      {"its upstream past that eighth, nothing of its own in flight: starts",
       {},
       {.InFlight = 3, .Live = 3, .UpstreamInFlight = 3},
       10,
       Start::Now,
       true},
      {"its upstream at its bound, progress within the pay limit: starts",
       {.Opened = 1, .ProgressNs = kT0},
       {.InFlight = 2, .Live = 2, .UpstreamInFlight = 2, .NowNs = kT0 + 1},
       10,
       Start::Now,
       true},
      {"its upstream at its bound, progress a pay limit ago: queues",
       {.Opened = 1, .ProgressNs = kT0},
       {.InFlight = 2, .Live = 2, .UpstreamInFlight = 2, .NowNs = kT0 + nanos(kBounds.PayLimit)},
       10,
       Start::Queue,
       false},
      {"a call of its own queued ahead: queues though it may start",
       {.Queued = 1, .Behind = true},
       {.Queued = 1, .QueuedBytes = 10},
       10,
       Start::Queue,
       true},
      {"other connections' queued calls do not hold it back, even a full queue",
       {},
       {.Queued = 3, .QueuedBytes = 100},
       10,
       Start::Now,
       true},
      {"queue one under its count bound",
       {.Opened = 2, .Waiting = 2},
       {.InFlight = 2, .Live = 2, .Queued = 2, .QueuedBytes = 20},
       10,
       Start::Queue,
       false},
      {"queue at its count bound: refused",
       {.Opened = 2, .Waiting = 2},
       {.InFlight = 2, .Live = 2, .Queued = 3, .QueuedBytes = 30},
       10,
       Start::Refuse,
       false},
      {"a caller that reads, queue at its count bound: queues, up to twice it",
       {.Opened = 2, .Waiting = 2, .ProgressNs = 0},
       {.InFlight = 2, .Live = 2, .Queued = 5, .QueuedBytes = 50, .NowNs = 1},
       10,
       Start::Queue,
       false},
      {"a caller that reads, queue at twice its count bound: refused",
       {.Opened = 2, .Waiting = 2, .ProgressNs = 0},
       {.InFlight = 2, .Live = 2, .Queued = 6, .QueuedBytes = 60, .NowNs = 1},
       10,
       Start::Refuse,
       false},
      {"calls of its own queued ahead that only their upstream's bound holds, a full queue: starts",
       {.Queued = 3},
       {.Queued = 3, .QueuedBytes = 30},
       10,
       Start::Now,
       true},
      {"a caller that has read, few calls in flight, progress long ago, held by the listener, "
       "queue at its count bound: queues, up to twice it",
       {.ProgressNs = 0},
       {.InFlight = 5, .Live = 5, .Queued = 5, .QueuedBytes = 50, .NowNs = kT0},
       10,
       Start::Queue,
       false},
      {"the same at twice the count bound: refused",
       {.ProgressNs = 0},
       {.InFlight = 5, .Live = 5, .Queued = 6, .QueuedBytes = 60, .NowNs = kT0},
       10,
       Start::Refuse,
       false},
      {"a fresh connection with few calls in flight, queue at its count bound: refused",
       {},
       {.InFlight = 5, .Live = 5, .Queued = 3, .QueuedBytes = 30, .NowNs = kT0},
       10,
       Start::Refuse,
       false},
      {"call queued ahead, queue at its count bound: refused",
       {.Opened = 1, .Queued = 1, .Behind = true},
       {.Queued = 3, .QueuedBytes = 30},
       10,
       Start::Refuse,
       true},
      {"queued bytes reach exactly their bound",
       {},
       {.InFlight = 5, .Live = 5, .Queued = 1, .QueuedBytes = 90},
       10,
       Start::Queue,
       false},
      {"queued bytes one over their bound: refused",
       {},
       {.InFlight = 5, .Live = 5, .Queued = 1, .QueuedBytes = 90},
       11,
       Start::Refuse,
       false},
      {"a request over the whole bound: refused by an empty queue",
       {},
       {.InFlight = 5, .Live = 5},
       101,
       Start::Refuse,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the characters; a plain equality check would compare the pointers.
    EXPECT_STREQ(nameOf(policy::StartOf(c.c, c.l, c.requestBytes, kBounds)), nameOf(c.start));
    // Asked apart from StartOf, which shows whether a wrong decision comes from the bounds on
    // calls or from the order and the queue.
    EXPECT_EQ(policy::MayStart(c.c, c.l, kBounds), c.mayStart);
  }
}

// At the listener's bound on calls in flight the connection with the most waiting answers, over
// its share of the bound, gives one up to a caller under its share: a share here is two.
TEST(ReplyPolicyTest, AtTheBoundOnCallsInFlightTheHolderOfMostWaitingAnswersPays) {
  // Here two connections meet: `c` wants to start a call, and `other` may have to give up its
  // newest waiting answer for it.
  struct Case {
    std::string name;
    Connection c, other;
    Listener l;
    bool pays;
  };
  // Exactly one pay limit after kT0, so a reply held since kT0 has just been held long enough to
  // cost its holder a place, and one held since kT0 + 1 has not.
  const int64_t later = kT0 + nanos(kBounds.PayLimit);
  // Four in flight is the bound itself, below which nobody has to give way, and two active
  // connections make the share 4 / 2 = 2.
  const Listener full{.InFlight = 4, .Live = 4, .Active = 2, .NowNs = later};
  // `c` must have fewer than 2 in flight and `other` more, so 1 against 3 pays and 2 against 3
  // does not, though the caller reads. Having one in flight is enough only for a caller with
  // recent progress; one that has taken nothing needs to have none. Queued calls are not in
  // flight: five of them leave the caller at zero, and its oldest takes the place, while one that
  // is Behind may not.
  const Case cases[] = {
      {"a caller with nothing in flight, the other with three waiting answers: it pays",
       {},
       {.Unsent = 1, .Opened = 3, .Waiting = 3, .SinceNs = kT0},
       full,
       true},
      {"under the bound: no one pays",
       {},
       {.Opened = 3, .Waiting = 3},
       {.InFlight = 3, .Live = 3},
       false},
      {"the other holds no more than its share", {}, {.Opened = 2, .Waiting = 2}, full, false},
      {"the other's calls are in flight upstream, none waits for it: no one pays",
       {},
       {.Opened = 3},
       full,
       false},
      {"the caller holds its share already, though it reads",
       {.Opened = 2, .ProgressNs = later - 1},
       {.Unsent = 1, .Opened = 3, .Waiting = 3, .SinceNs = kT0},
       {.InFlight = 4, .Live = 4, .Active = 2, .NowNs = later},
       false},
      {"a caller that reads, one call in flight: it pays",
       {.Opened = 1, .ProgressNs = later - 1},
       {.Unsent = 1, .Opened = 3, .Waiting = 3, .SinceNs = kT0},
       {.InFlight = 4, .Live = 4, .Active = 2, .NowNs = later},
       true},
      {"the other holds no reply: it may yet read, and does not pay",
       {},
       {.Opened = 3, .Waiting = 3},
       full,
       false},
      {"the other has held a reply a nanosecond less than the pay limit",
       {},
       {.Unsent = 1, .Opened = 3, .Waiting = 3, .SinceNs = kT0 + 1},
       full,
       false},
      {"a caller that has taken nothing, one call in flight: no one pays",
       {.Opened = 1},
       {.Unsent = 1, .Opened = 3, .Waiting = 3, .SinceNs = kT0},
       full,
       false},
      {"a caller's oldest queued call: it pays",
       {.Queued = 5},
       {.Unsent = 1, .Opened = 3, .Waiting = 3, .SinceNs = kT0},
       full,
       true},
      {"a caller's call behind one of its own: no one pays",
       {.Queued = 5, .Behind = true},
       {.Unsent = 1, .Opened = 3, .Waiting = 3, .SinceNs = kT0},
       full,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The one that gains comes first and the one that pays second. Both have the same type, so the
    // compiler would accept them swapped.
    EXPECT_EQ(policy::TakesPlaceOf(c.c, c.other, c.l, kBounds), c.pays);
  }
}

// Who owes its upstreams, its calls then counting against their bounds: a connection that has
// made no progress within the pay limit and holds a reply that answers wait behind, or that it has
// left untaken for the pay limit, or that has paid. Answers that have not come, or are in reading,
// are its upstreams' doing.
TEST(ReplyPolicyTest, WhoOwesItsUpstreams) {
  // A hundred pay limits after kT0, so rows that begin at kT0 stand for a long wait, while those
  // on an edge count back from `now`.
  const int64_t now = kT0 + nanos(10s);
  const int64_t payLimit = nanos(kBounds.PayLimit);
  struct Case {
    std::string name;
    Connection c;
    bool owes;
  };
  // Both uses of the pay limit turn at exactly 100 ms: a reply held that long counts as untaken,
  // and progress that old no longer counts. The rows with an answer waiting behind a held reply
  // set SinceNs a nanosecond ago, so the wait behind it, not the time held, makes them owe. Rows
  // that give no ProgressNs keep INT64_MIN; subtracting that from the present would overflow, so a
  // rule has to test for it before it takes a difference.
  const Case cases[] = {
      {"a fresh connection", {}, false},
      {"200 calls whose answers have not come, for long, no progress ever",
       {.Opened = 200, .SinceNs = kT0},
       false},
      {"an answer in reading and one waiting for room behind it, no progress yet: the relay's "
       "reads are behind, not its caller",
       {.Reserved = 40, .Reading = 1, .Opened = 1, .Waiting = 1, .SinceNs = now - 1},
       false},
      {"answers waiting for the listener's room, nothing held, for long",
       {.Opened = 300, .Waiting = 300, .SinceNs = kT0},
       false},
      {"a reply held a moment, no answer waiting: it may yet take it",
       {.Unsent = 10, .SinceNs = now - 1},
       false},
      {"a reply held a nanosecond short of the pay limit",
       {.Unsent = 10, .SinceNs = now - payLimit + 1},
       false},
      {"a reply held untaken for the pay limit", {.Unsent = 10, .SinceNs = now - payLimit}, true},
      {"a reply held and an answer waiting behind it, no progress yet",
       {.Unsent = 10, .Opened = 1, .Waiting = 1, .SinceNs = now - 1},
       true},
      {"the same, progress within the pay limit",
       {.Unsent = 10,
        .Opened = 1,
        .Waiting = 1,
        .SinceNs = now - 1,
        .ProgressNs = now - payLimit + 1},
       false},
      {"the same, progress a pay limit ago",
       {.Unsent = 10, .Opened = 1, .Waiting = 1, .SinceNs = now - 1, .ProgressNs = now - payLimit},
       true},
      {"paid, nothing held since", {.Opened = 1, .SinceNs = kT0, .Paid = true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The listener carries nothing but the time. Its UpstreamInFlight is itself counted with the
    // help of Owes, so the rule cannot rest on it without going round in a circle.
    EXPECT_EQ(policy::Owes(c.c, Listener{.NowNs = now}, kBounds), c.owes);
  }
}

// Two rules with two time limits: Expired looks at one connection and takes its calls at the send
// limit, 1000 ms, while Payers looks at them together and picks among those that have stalled for
// the pay limit, 100 ms.
TEST(ReplyPolicyTest, TimeRulesAndWhoPays) {
  const int64_t sendLimit = nanos(kBounds.SendLimit);
  struct Case {
    std::string name;
    Connection c;
    // Handed to Expired directly, as it takes no Listener.
    int64_t nowNs;
    bool expired;
  };
  // To expire, a connection needs something its caller has failed to take: a reply held, or, once
  // it has paid, an answer waiting or a call queued. The rows without that run for 100 send limits
  // and must still not expire, so a rule that went by age alone would fail there.
  const Case cases[] = {
      {"holds replies, one nanosecond short of the send limit",
       {.Unsent = 1, .SinceNs = kT0},
       kT0 + sendLimit - 1,
       false},
      {"holds replies, no progress for the send limit: expired",
       {.Unsent = 1, .SinceNs = kT0},
       kT0 + sendLimit,
       true},
      {"holds nothing, not paid: its calls never expire",
       {.Opened = 2, .Waiting = 2, .Queued = 1, .SinceNs = kT0},
       kT0 + 100 * sendLimit,
       false},
      {"paid, a call waiting for room, one nanosecond short",
       {.Opened = 1, .Waiting = 1, .SinceNs = kT0, .Paid = true},
       kT0 + sendLimit - 1,
       false},
      {"paid, a call waiting for room, at the send limit: expired",
       {.Opened = 1, .Waiting = 1, .SinceNs = kT0, .Paid = true},
       kT0 + sendLimit,
       true},
      {"paid, a call queued, at the send limit: expired",
       {.Queued = 1, .SinceNs = kT0, .Paid = true},
       kT0 + sendLimit,
       true},
      {"paid, calls in flight to an upstream that takes its time: never expire",
       {.Opened = 3, .SinceNs = kT0, .Paid = true},
       kT0 + 100 * sendLimit,
       false},
      {"an answer in reading for long, its upstream slow: never expires",
       {.Reserved = 40, .Reading = 1, .SinceNs = kT0},
       kT0 + 100 * sendLimit,
       false},
      {"paid, nothing left to lose", {.SinceNs = kT0, .Paid = true}, kT0 + 100 * sendLimit, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(policy::Expired(c.c, c.nowNs, kBounds), c.expired);
  }

  // Who pays, at exactly the pay limit since kT0. The listener has room once what it holds and
  // reserves is 160 or less.
  const int64_t now = kT0 + nanos(kBounds.PayLimit);
  // Holds nothing and has made progress just now, so it can never be picked; it sits in the vector
  // to show that being present is not enough to pay.
  const Connection reading{.Unsent = 0, .Taken = 50, .SinceNs = now};  // a caller that reads
  // Held since kT0, so at `now` exactly the pay limit has passed and the connection can be made to
  // pay.
  auto stalled = [](size_t unsent) { return Connection{.Unsent = unsent, .SinceNs = kT0}; };
  // Holds the same kind of reply as a stalled one, but has made progress at `now`; the moment is
  // the only difference, so it shows that the size held does not choose the payers.
  auto taking = [&](size_t unsent) { return Connection{.Unsent = unsent, .SinceNs = now}; };
  struct PayCase {
    std::string name;
    std::vector<Connection> connections;
    Listener l;
    // Positions in `connections`, in the order they are to pay. The vectors compare element by
    // element, so the right payers in the wrong order fail too.
    std::vector<size_t> payers;
    ReplyBounds bounds = kBounds;
  };
  // Room is made for an answer of any rank, so what remains must fit three quarters of 200 less
  // one answer: 150 - 40 = 110. With 200 held and 34, 50 and 46 stalled, the 50 leaves 150 and the
  // 46 leaves 104, so the 34 is spared. Before that, the stalled must hold half the listener, 100
  // or more: here 130 does, while 99 makes no one pay.
  const PayCase payCases[] = {
      {"the one holding the most pays, and it is enough",
       {stalled(90), stalled(100)},
       {.Unsent = 190, .Active = 3, .OthersWait = true},
       {1}},
      // Room for an answer of a connection that makes no progress: 110 counted at most.
      {"the most first, only as many as make room",
       {taking(70), stalled(34), stalled(50), stalled(46)},
       {.Unsent = 200, .Active = 5, .OthersWait = true},
       {2, 3}},
      {"stalled just short of the pay limit: no one pays",
       {Connection{.Unsent = 190, .SinceNs = now - nanos(kBounds.PayLimit) + 1}},
       {.Unsent = 190, .Active = 2, .OthersWait = true},
       {}},
      {"stalled hold exactly half the listener: they pay",
       {stalled(100), reading},
       {.Unsent = 100, .Reserved = 100, .Active = 3, .OthersWait = true},
       {0}},
      {"stalled hold one under half the listener: no one pays",
       {stalled(99), reading},
       {.Unsent = 99, .Reserved = 101, .Active = 3, .OthersWait = true},
       {}},
      {"those that take their replies never pay, however much they hold",
       {taking(190), stalled(10)},
       {.Unsent = 200, .Active = 3, .OthersWait = true},
       {}},
      // The first frees 50 held and 40 reserved: 110 left. Counting only what it held, 150 would
      // be left, and the second would pay too.
      {"one that pays frees what it reserves too",
       {Connection{.Unsent = 50, .Reserved = 40, .Reading = 1, .SinceNs = kT0}, stalled(35),
        stalled(30), Connection{.Reserved = 45, .Reading = 1, .SinceNs = now}},
       {.Unsent = 115, .Reserved = 85, .Active = 5, .OthersWait = true},
       {0}},
      {"the listener has room already: no one pays",
       {stalled(110)},
       {.Unsent = 110, .Active = 2, .OthersWait = true},
       {}},
      // With answers counted at 120 of 200, freeing what the stalled hold leaves no room; freeing
      // the reader's reserve too would, but a reader does not pay.
      {"paying all that hold replies would not make room: no one pays, not even a reader",
       {stalled(100), Connection{.Reserved = 100, .Reading = 1, .SinceNs = kT0}},
       {.Unsent = 100, .Reserved = 100, .Active = 3, .OthersWait = true},
       {},
       withReserve(120)},
  };
  for (const auto& c : payCases) {
    SCOPED_TRACE(c.name);
    // The time goes in as an argument; the rows leave NowNs in the listener at zero, so a rule
    // that read it there would find no one stalled.
    EXPECT_EQ(policy::Payers(c.connections, c.l, now, c.bounds), c.payers);
  }
}

// The quarter of the listener kept for connections that hold nothing or make progress, a stalled
// connection that reads no more while others wait, and how many answers may wait for a
// connection's room.
TEST(ReplyPolicyTest, RanksStallsAndWaitingAnswers) {
  // Far enough past kT0 that rows can set a reply's age and its last progress separately, each a
  // little before `now`.
  const int64_t now = kT0 + nanos(10s);
  struct Case {
    std::string name;
    Connection c;
    Listener l;
    // Lower is better. It depends on the connection's conduct, not on how full the listener is.
    int rank;       // RankOf
    bool listener;  // ListenerRoom at that rank
    bool own;       // OwnRoom
    size_t limit;   // WaitingLimitOf
  };
  // One answer more counts 40, so rank 0 fits while 160 is held and rank 1 while 110 is. Rank 2
  // shuts no one out by itself: a connection that has paid still finds room in an empty listener.
  // In the row that reads no more, 10 + 10 fits its room of 100, 10 + 40 fits its bound and 10 is
  // under its share of 100, so only the 100 ms held refuses it; a nanosecond less, or nobody
  // waiting, and it reads.
  const Case cases[] = {
      {"progress within the pay limit: the whole listener",
       {.AnswerBytes = 40, .ProgressNs = now - nanos(99ms)},
       {.Unsent = 160, .Active = 2, .NowNs = now},
       0,
       true,
       true,
       2},
      {"nothing held and no progress ever, a fresh caller or a slow upstream's: the whole listener",
       {.Opened = 3, .Waiting = 2, .AnswerBytes = 40, .SinceNs = kT0},
       {.Unsent = 160, .Active = 2, .NowNs = now},
       0,
       true,
       true,
       2},
      {"progress a pay limit ago, nothing held since: the whole listener",
       {.AnswerBytes = 40, .ProgressNs = now - nanos(100ms)},
       {.Unsent = 160, .Active = 2, .NowNs = now},
       0,
       true,
       true,
       2},
      {"a reply held, no progress yet: three quarters, exactly",
       {.Unsent = 10, .Opened = 1, .Waiting = 1, .AnswerBytes = 40, .SinceNs = now - 1},
       {.Unsent = 110, .Active = 2, .NowNs = now},
       1,
       true,
       false,
       2},
      {"the same: one over three quarters",
       {.Unsent = 10, .Opened = 1, .Waiting = 1, .AnswerBytes = 40, .SinceNs = now - 1},
       {.Unsent = 111, .Active = 2, .NowNs = now},
       1,
       false,
       false,
       2},
      {"the same, progress within the pay limit: the whole listener",
       {.Unsent = 10,
        .Opened = 1,
        .Waiting = 1,
        .AnswerBytes = 40,
        .SinceNs = now - 1,
        .ProgressNs = now - nanos(99ms)},
       {.Unsent = 111, .Active = 2, .NowNs = now},
       0,
       true,
       false,
       2},
      {"a reply held untaken for the pay limit, progress as long ago: three quarters",
       {.Unsent = 10,
        .AnswerBytes = 40,
        .SinceNs = now - nanos(100ms),
        .ProgressNs = now - nanos(100ms)},
       {.Unsent = 160, .Active = 2, .NowNs = now},
       1,
       false,
       false,
       2},
      {"paid", {.AnswerBytes = 40, .Paid = true}, {.Active = 2, .NowNs = now}, 2, true, true, 2},
      {"held a reply untaken for the pay limit while others wait: reads no more",
       {.Unsent = 10, .Taken = 10, .AnswerBytes = 10, .SinceNs = now - nanos(100ms)},
       {.Unsent = 10, .Active = 2, .OthersWait = true, .NowNs = now},
       1,
       true,
       false,
       5},
      {"held it one nanosecond less: reads",
       {.Unsent = 10, .Taken = 10, .AnswerBytes = 10, .SinceNs = now - nanos(100ms) + 1},
       {.Unsent = 10, .Active = 2, .OthersWait = true, .NowNs = now},
       1,
       true,
       true,
       5},
      {"held it as long, no one waits: reads",
       {.Unsent = 10, .Taken = 10, .AnswerBytes = 10, .SinceNs = now - nanos(100ms)},
       {.Unsent = 10, .Active = 2, .NowNs = now},
       1,
       true,
       true,
       5},
      // Waiting answers: as many as its room holds at 20 each, whatever its answers' size.
      {"least room: two", {.AnswerBytes = 40}, {.NowNs = now}, 0, true, true, 2},
      {"room of 100 taken at its pace: five",
       {.Taken = 10, .AnswerBytes = 1},
       {.NowNs = now},
       0,
       true,
       true,
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(policy::RankOf(c.c, c.l, kBounds), c.rank);
    // Takes the expected rank, not the one RankOf returned, so a mistake in RankOf shows on its
    // own line and does not spread to this check.
    EXPECT_EQ(policy::ListenerRoom(c.l, kBounds, c.rank), c.listener);
    EXPECT_EQ(policy::OwnRoom(c.c, c.l, kBounds), c.own);
    // The room over WaitingAnswerBytes: 40 / 20 = 2 and 100 / 20 = 5. AnswerBytes plays no part,
    // so answers of one byte do not let a caller keep more of them waiting.
    EXPECT_EQ(policy::WaitingLimitOf(c.c, kBounds), c.limit);
  }
}

}  // namespace
}  // namespace dmzproxy::gateway
