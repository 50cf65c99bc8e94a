#include "pkg/gateway/replyBudget.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gatewaytest.pb.h"
#include "pkg/gateway/peerSockets.h"
#include "pkg/gateway/testHarness.h"
#include "pkg/gateway/testUnreadCaller.h"

namespace dmzproxy::gateway {
namespace {

using State = ReplyBudget::State;
using std::chrono::milliseconds;

const std::string a = "ipv4:10.0.0.1:1", b = "ipv4:10.0.0.1:2", c = "ipv4:10.0.0.1:3",
                  d = "ipv4:10.0.0.1:4", e = "ipv4:10.0.0.1:5";

// A settable clock in milliseconds; it throws while `failing` is set.
struct TestClock {
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<std::atomic<bool>> failing = std::make_shared<std::atomic<bool>>(false);
  std::function<int64_t()> Function() const {
    return [now = now, failing = failing] {
      if (failing->load()) {
        throw std::runtime_error("clock broke");
      }
      return now->load();
    };
  }
  void At(int ms) const { now->store(std::chrono::nanoseconds(milliseconds(ms)).count()); }
};

// Records which waiting tickets were woken, in order.
struct Wakes {
  std::vector<std::string> names;
  std::function<void()> Of(const std::string& name) {
    return [this, name] { names.push_back(name); };
  }
};

std::string message(const ReplyBudget& budget, const ReplyBudget::Ticket& t) {
  auto ended = budget.EndedWith(t);
  return ended ? std::to_string(ended->error_code()) + " " + ended->error_message() : "";
}

// What each peer's system has counted, as a test sets it; peers not set are unknown.
struct TestTraffic {
  std::shared_ptr<std::map<std::string, PeerTraffic>> seen =
      std::make_shared<std::map<std::string, PeerTraffic>>();
  TrafficOf Function() const {
    return [seen = seen](const std::string& peer) -> std::optional<PeerTraffic> {
      auto it = seen->find(peer);
      return it == seen->end() ? std::nullopt : std::optional<PeerTraffic>(it->second);
    };
  }
  // The peer takes `bytes` more of what it was sent, and sends `sent` more.
  void Take(const std::string& peer, uint64_t bytes, uint64_t sent = 0) const {
    (*seen)[peer].Acked += bytes;
    (*seen)[peer].Received += sent;
  }
};

// An opened call of `peer`: its upstream call has started.
#define OPEN(budget, peer, ticket) ASSERT_TRUE((budget).Open((peer), nullptr, (ticket)))

// An upstream's answer of `bytes` held for an Idle `t` of `peer`, as a forwarded call holds it.
bool answered(ReplyBudget& budget, const std::string& peer, size_t bytes, ReplyBudget::Ticket& t) {
  return budget.Open(peer, nullptr, t) && budget.Hold(peer, bytes, nullptr, t);
}

// A connection that holds nothing may always read one answer; one whose caller has taken nothing
// has room for one answer, so its next waits until the first is sent, however small; over the
// listener's bound calls wait too, and room goes to the waiting connections in turn.
TEST(ReplyBudgetTest, AdmitsWhileThereIsRoomAndTakesConnectionsInTurn) {
  TestClock clock;
  // The listener's 150 holds three answers in reading; a connection that holds a reply and has
  // made no progress has three quarters of it, 113.
  ReplyBudget budget({.PerConnection = 100, .PerListener = 150, .AnswerReserve = 40},
                     clock.Function());
  Wakes woken;
  std::deque<ReplyBudget::Ticket> t(6);
  OPEN(budget, a, t[0]);
  OPEN(budget, a, t[1]);
  OPEN(budget, b, t[2]);
  OPEN(budget, c, t[3]);
  OPEN(budget, d, t[4]);
  OPEN(budget, b, t[5]);
  EXPECT_TRUE(budget.Admit(t[0]));
  EXPECT_FALSE(budget.Admit(t[1]));  // a's room: one answer
  budget.Wait(t[1], woken.Of("a1"));
  EXPECT_TRUE(budget.Admit(t[2]));
  EXPECT_TRUE(budget.Admit(t[3]));
  EXPECT_FALSE(budget.Admit(t[4]));  // the listener's bound
  budget.Wait(t[4], woken.Of("d4"));
  EXPECT_FALSE(budget.Admit(t[5]));  // b's room
  budget.Wait(t[5], woken.Of("b5"));
  EXPECT_EQ(budget.Total().Reserved, 120u);
  EXPECT_EQ(budget.Total().Reading, 3u);
  EXPECT_EQ(budget.Total().Waiting, 3u);
  EXPECT_EQ(budget.Total().Opened, 3u);
  EXPECT_TRUE(woken.names.empty());

  struct Step {
    std::string name;
    std::function<void()> act;
    std::vector<std::string> woken;  // so far
    size_t unsent, reserved;
  };
  const Step steps[] = {
      // a's answer is 10 bytes: a has room for a second answer of that size, but holds a reply
      // and has made no progress: d, next in turn, has the listener's room.
      {"a's answer read", [&] { EXPECT_TRUE(budget.Hold(a, 10, nullptr, t[0])); }, {"d4"}, 10, 120},
      // c's answer is an error: 90 counted, a's 130 would pass its 113, and b's room holds its
      // answer in reading.
      {"c's answer failed", [&] { budget.Release(t[3], false); }, {"d4"}, 10, 80},
      // b holds nothing: it reads first, and then a's would pass its 113 again.
      {"b's answer failed", [&] { budget.Release(t[2], false); }, {"d4", "b5"}, 10, 80},
      // An answer of no bytes holds nothing, but is held until sent.
      {"d's answer empty",
       [&] { EXPECT_TRUE(budget.Hold(d, 0, nullptr, t[4])); },
       {"d4", "b5", "a1"},
       10,
       80},
      {"a's reply sent", [&] { budget.Release(t[0], true); }, {"d4", "b5", "a1"}, 0, 80},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    EXPECT_EQ(woken.names, s.woken);
    EXPECT_EQ(budget.Total().Unsent, s.unsent);
    EXPECT_EQ(budget.Total().Reserved, s.reserved);
  }
  EXPECT_EQ(budget.StateOf(t[1]), State::Reading);
  EXPECT_EQ(budget.StateOf(t[4]), State::Holding);
  budget.Release(t[4], true);
  EXPECT_EQ(budget.Total().Waiting, 0u);
  budget.Release(t[1], false);
  budget.Release(t[5], false);
  EXPECT_EQ(budget.Total().Reserved, 0u);
  EXPECT_EQ(budget.Total().Opened, 0u);

  // A connection and a listener that hold nothing have room for one answer, however large.
  ReplyBudget tiny({.PerConnection = 10, .PerListener = 10, .AnswerReserve = 40}, clock.Function());
  ReplyBudget::Ticket first, second, other;
  OPEN(tiny, a, first);
  OPEN(tiny, a, second);
  OPEN(tiny, b, other);
  EXPECT_TRUE(tiny.Admit(first));
  EXPECT_FALSE(tiny.Admit(second));
  EXPECT_FALSE(tiny.Admit(other));
}

// A connection's room follows what its caller takes beyond what it sends, scaled from the pace
// window to the send limit: one that reads gains room at once and keeps it while it reads; one
// that only makes the proxy answer its own frames, or has stopped, has one answer's room.
TEST(ReplyBudgetTest, RoomFollowsWhatTheCallerTakes) {
  TestClock clock;
  TestTraffic traffic;
  const ReplyBounds bounds{.PerConnection = 1000,
                           .PerListener = 100000,
                           .AnswerReserve = 40,
                           .SendLimit = milliseconds(1000),
                           .PayLimit = milliseconds(500),
                           .ProgressBytes = 10,
                           .PaceWindow = milliseconds(100)};
  ReplyBudget budget(bounds, clock.Function());
  // How many of `n` more answers of `peer`, each of `bytes`, the budget reads at once.
  std::deque<ReplyBudget::Ticket> tickets;
  auto admitted = [&](const std::string& peer, int n, size_t bytes) {
    int read = 0;
    for (int i = 0; i < n; ++i) {
      ReplyBudget::Ticket& t = tickets.emplace_back();
      EXPECT_TRUE(budget.Open(peer, nullptr, t));
      if (budget.Admit(t)) {
        ++read;
        EXPECT_TRUE(budget.Hold(peer, bytes, nullptr, t));
      } else {
        budget.Release(t, false);
      }
    }
    return read;
  };
  traffic.Take(a, 0);
  traffic.Take(b, 0);
  EXPECT_EQ(admitted(a, 5, 30), 1);
  EXPECT_EQ(admitted(b, 5, 30), 1);
  budget.Sweep(traffic.Function());  // the first looks at a and b

  // a takes 30 bytes in the window: room for 300, which its held answers of 30 fill at 10.
  // b's system acknowledges 1,000 bytes, but b sent as many: the proxy only answered its frames.
  clock.At(100);
  traffic.Take(a, 32, 2);
  traffic.Take(b, 1000, 1000);
  budget.Sweep(traffic.Function());
  EXPECT_EQ(admitted(a, 20, 30), 9);
  EXPECT_EQ(admitted(b, 5, 30), 0);
  EXPECT_EQ(budget.Of(a).Unsent, 300u);

  // A window later without taking more, a's room is one answer again: it holds, and reads no
  // more, until its replies drain.
  clock.At(200);
  budget.Sweep(traffic.Function());
  clock.At(300);
  budget.Sweep(traffic.Function());
  EXPECT_EQ(admitted(a, 1, 30), 0);

  // b made no progress: at the send limit its reply ends; a took bytes at 100 ms and keeps its
  // replies until 1,100 ms.
  clock.At(1000);
  budget.Sweep(traffic.Function());
  EXPECT_EQ(budget.Of(b).Unsent, 0u);
  EXPECT_EQ(budget.Of(a).Unsent, 300u);
  clock.At(1100);
  budget.Sweep(traffic.Function());
  EXPECT_EQ(budget.Of(a).Unsent, 0u);
}

// Only a connection that makes no progress loses its calls: its held replies, its answers in
// reading, its opened and waiting calls, once it has taken no reply for the send limit. A
// connection that keeps taking replies keeps the others however long they wait.
TEST(ReplyBudgetTest, TheSendLimitCountsProgressNotAge) {
  TestClock clock;
  ReplyBudget budget({.PerConnection = 100,
                      .PerListener = 1000,
                      .AnswerReserve = 40,
                      .SendLimit = milliseconds(100),
                      .PayLimit = milliseconds(50),
                      .WaitingAnswerBytes = 10},
                     clock.Function());
  Wakes woken;
  std::deque<ReplyBudget::Ticket> draining(3), stalled(4);
  for (auto& t : draining) {
    ASSERT_TRUE(answered(budget, a, 30, t));
  }
  OPEN(budget, b, stalled[0]);
  ASSERT_TRUE(budget.Admit(stalled[0]));
  ASSERT_TRUE(budget.Hold(b, 50, nullptr, stalled[0]));
  OPEN(budget, b, stalled[1]);
  ASSERT_FALSE(budget.Admit(stalled[1]));
  budget.Wait(stalled[1], woken.Of("b1"));
  OPEN(budget, b, stalled[2]);
  budget.Wait(stalled[2], woken.Of("b2"));
  OPEN(budget, b, stalled[3]);  // its headers have not come yet

  clock.At(60);
  budget.Release(draining[0], true);
  clock.At(99);
  budget.Sweep({});
  EXPECT_EQ(budget.Total().Unsent, 110u);
  clock.At(100);
  budget.Sweep({});
  const std::string why = "the caller has taken no reply on this connection for 100 ms";
  EXPECT_EQ(message(budget, stalled[0]), "8 reply not sent: " + why);
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(message(budget, stalled[i]), "8 call ended: " + why);
  }
  EXPECT_EQ(woken.names, (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(budget.Total().Unsent, 60u);
  EXPECT_EQ(budget.Total().Reserved, 0u);
  EXPECT_EQ(budget.Total().Opened, 0u);

  // An ended call stays ended: it holds nothing more, and its release changes nothing.
  EXPECT_FALSE(budget.Hold(b, 5, nullptr, stalled[0]));
  budget.Release(stalled[1], true);
  EXPECT_EQ(budget.StateOf(stalled[1]), State::Ended);
  EXPECT_EQ(budget.Of(b).Unsent, 0u);

  clock.At(150);
  budget.Release(draining[1], true);
  clock.At(249);
  budget.Sweep({});
  EXPECT_EQ(budget.StateOf(draining[2]), State::Holding);
  clock.At(250);
  budget.Sweep({});
  EXPECT_EQ(message(budget, draining[2]), "8 reply not sent: " + why);
  EXPECT_EQ(budget.Total().Unsent, 0u);
}

// Room for two answers in reading on a listener for connections that hold replies and make no
// progress (a quarter of 200 is kept from them); a pay limit far below the send limit.
ReplyBounds payingBounds() {
  return {.PerConnection = 100,
          .PerListener = 200,
          .AnswerReserve = 60,
          .SendLimit = milliseconds(10000),
          .PayLimit = milliseconds(100)};
}

// While calls wait for the listener's room, the connections that have taken nothing for the pay
// limit pay, the one holding the most first, until the first waiting call fits, and no more. A
// connection that has taken a reply within the pay limit does not pay, nor does one that holds
// nothing. One that paid gets no room while others want it.
TEST(ReplyBudgetTest, TheStalledPayTheMostFirstUntilTheFirstWaitingCallFits) {
  TestClock clock;
  ReplyBudget budget(payingBounds(), clock.Function());
  Wakes woken;
  ReplyBudget::Ticket fromA, fromC, fromB, progress, waitingD, waitingE, again;
  ASSERT_TRUE(answered(budget, a, 30, fromA));
  ASSERT_TRUE(answered(budget, c, 61, fromC));
  ASSERT_TRUE(answered(budget, b, 51, fromB));
  OPEN(budget, d, waitingD);
  OPEN(budget, e, waitingE);
  ASSERT_FALSE(budget.Admit(waitingD));
  budget.Wait(waitingD, woken.Of("d"));
  budget.Wait(waitingE, woken.Of("e"));

  clock.At(99);
  budget.Sweep({});
  EXPECT_TRUE(woken.names.empty());
  // b takes a reply: it is draining.
  clock.At(100);
  ASSERT_TRUE(answered(budget, b, 10, progress));
  budget.Release(progress, true);

  // c holds the most of those that take nothing; what it holds makes room for d.
  clock.At(150);
  budget.Sweep({});
  EXPECT_EQ(message(budget, fromC),
            "8 reply not sent: the listener holds 142 bytes of replies for its callers (limit "
            "200), and this connection has taken none of its 61 bytes for 150 ms");
  EXPECT_EQ(woken.names, std::vector<std::string>{"d"});
  EXPECT_EQ(budget.StateOf(waitingD), State::Reading);
  // a alone would not make room for e, and b has taken a reply: they keep theirs.
  EXPECT_EQ(budget.StateOf(fromA), State::Holding);
  EXPECT_EQ(budget.StateOf(fromB), State::Holding);
  EXPECT_EQ(budget.StateOf(waitingE), State::Waiting);
  // c's next call waits behind e, which has not paid.
  OPEN(budget, c, again);
  EXPECT_FALSE(budget.Admit(again));
  budget.Wait(again, woken.Of("c again"));

  // b's pause passes the pay limit too: b and a pay, the most first, which makes room for e and
  // then c.
  clock.At(250);
  budget.Sweep({});
  EXPECT_EQ(budget.StateOf(fromB), State::Ended);
  EXPECT_EQ(budget.StateOf(fromA), State::Holding);
  EXPECT_EQ(budget.StateOf(waitingE), State::Reading);
  EXPECT_EQ(woken.names, (std::vector<std::string>{"d", "e"}));
  budget.Release(waitingD, false);
  EXPECT_EQ(woken.names, (std::vector<std::string>{"d", "e", "c again"}));
  budget.Release(waitingE, false);
  budget.Release(again, false);

  // The send limit ends a.
  clock.At(10000);
  budget.Sweep({});
  EXPECT_EQ(message(budget, fromA),
            "8 reply not sent: the caller has taken no reply on this connection for 10000 ms");
}

// A connection that takes nothing pays only when it is such connections that fill the listener:
// here the room is held by answers in reading, so its reply stays, and the waiting call has its
// turn once one of those answers has come. Stalled connections taken back at the send limit make
// room before anyone pays for it.
TEST(ReplyBudgetTest, NoCallEndsWhenPayingWouldNotMakeRoom) {
  TestClock clock;
  ReplyBudget budget(payingBounds(), clock.Function());
  Wakes woken;
  ReplyBudget::Ticket readingD, readingE, small, waiting;
  OPEN(budget, d, readingD);
  OPEN(budget, e, readingE);
  OPEN(budget, b, waiting);
  ASSERT_TRUE(budget.Admit(readingD));
  ASSERT_TRUE(budget.Admit(readingE));
  ASSERT_TRUE(answered(budget, a, 25, small));
  budget.Wait(waiting, woken.Of("b"));
  clock.At(1000);
  budget.Sweep({});
  EXPECT_EQ(budget.StateOf(small), State::Holding);
  EXPECT_EQ(budget.StateOf(waiting), State::Waiting);
  budget.Release(readingE, false);
  EXPECT_EQ(woken.names, std::vector<std::string>{"b"});
  EXPECT_EQ(budget.StateOf(small), State::Holding);
  budget.Release(readingD, false);
  budget.Release(waiting, false);

  // Two stalled connections fill the listener and a call waits; one reaches the send limit:
  // taking it back makes the room, and the other pays nothing.
  ReplyBudget::Ticket old, recent, waits;
  ASSERT_TRUE(answered(budget, c, 70, old));
  clock.At(9500);
  ASSERT_TRUE(answered(budget, d, 70, recent));
  OPEN(budget, e, waits);
  budget.Wait(waits, woken.Of("e"));
  clock.At(11000);
  budget.Sweep({});
  EXPECT_EQ(message(budget, old),
            "8 reply not sent: the caller has taken no reply on this connection for 10000 ms");
  EXPECT_EQ(budget.StateOf(recent), State::Holding);
  EXPECT_EQ(budget.StateOf(waits), State::Reading);
}

// A connection whose caller keeps taking bytes makes progress though none of its replies is sent
// whole: it keeps them past the send limit, and does not pay while others wait for the
// listener's room. One whose caller takes less than the progress bytes between looks is stalled,
// and so is one whose system acknowledges only what it makes the proxy answer, or whose traffic
// is unknown and that sends no reply whole.
TEST(ReplyBudgetTest, ProgressCountsWhatCallersTakeBeyondWhatTheySend) {
  TestClock clock;
  TestTraffic traffic;
  ReplyBounds bounds = payingBounds();
  bounds.SendLimit = milliseconds(1000);
  bounds.ProgressBytes = 100;
  ReplyBudget budget(bounds, clock.Function());
  Wakes woken;
  ReplyBudget::Ticket draining, trickling, faking, unknown, waiting;
  traffic.Take(a, 1000);
  traffic.Take(b, 1000);
  traffic.Take(e, 1000);
  ASSERT_TRUE(answered(budget, a, 40, draining));
  ASSERT_TRUE(answered(budget, b, 55, trickling));  // the most
  ASSERT_TRUE(answered(budget, e, 25, faking));
  ASSERT_TRUE(answered(budget, c, 25, unknown));
  OPEN(budget, d, waiting);
  budget.Wait(waiting, woken.Of("d"));
  budget.Sweep(traffic.Function());  // the first look at a, b and e: no progress yet

  for (int ms = 100; ms <= 900; ms += 100) {
    clock.At(ms);
    traffic.Take(a, 100);
    traffic.Take(b, 99);
    traffic.Take(e, 5000, 5000);
    budget.Sweep(traffic.Function());
  }
  // The pay limit has passed for all but a: b pays, as the most of those that make no progress,
  // and that alone makes room for d.
  EXPECT_EQ(budget.StateOf(draining), State::Holding);
  EXPECT_EQ(budget.StateOf(trickling), State::Ended);
  EXPECT_EQ(budget.StateOf(faking), State::Holding);
  EXPECT_EQ(budget.StateOf(unknown), State::Holding);
  EXPECT_EQ(woken.names, std::vector<std::string>{"d"});
  budget.Release(waiting, false);

  // Past the send limit, a keeps its reply while it takes bytes, and loses it once it stops; c
  // and e lose theirs at the limit.
  const std::string expired =
      "8 reply not sent: the caller has taken no reply on this connection for 1000 ms";
  for (int ms = 1000; ms <= 3000; ms += 100) {
    clock.At(ms);
    traffic.Take(a, 100);
    traffic.Take(e, 5000, 5000);
    budget.Sweep(traffic.Function());
    if (ms == 1000) {
      EXPECT_EQ(message(budget, unknown), expired);
      EXPECT_EQ(message(budget, faking), expired);
    }
  }
  EXPECT_EQ(budget.StateOf(draining), State::Holding);
  clock.At(3999);
  budget.Sweep(traffic.Function());
  EXPECT_EQ(budget.StateOf(draining), State::Holding);
  clock.At(4000);
  budget.Sweep(traffic.Function());
  EXPECT_EQ(message(budget, draining), expired);
  EXPECT_EQ(budget.Total().Unsent, 0u);
}

// Connections that take their replies come first: they take the listener's room before others
// in turn, and a quarter of it is kept for them; one that has held a reply untaken for the pay
// limit reads no more while others wait.
TEST(ReplyBudgetTest, CallersThatTakeTheirRepliesComeFirst) {
  TestClock clock;
  ReplyBudget budget(payingBounds(), clock.Function());
  Wakes woken;
  std::deque<ReplyBudget::Ticket> t(10);
  // a has taken a reply; b, c and d hold one each and have taken none.
  ASSERT_TRUE(answered(budget, a, 10, t[0]));
  budget.Release(t[0], true);
  std::deque<ReplyBudget::Ticket> held(3);
  for (int i = 1; i <= 3; ++i) {
    const std::string& peer = i == 1 ? b : i == 2 ? c : d;
    ASSERT_TRUE(answered(budget, peer, 5, held[i - 1]));
    OPEN(budget, peer, t[i]);
    EXPECT_EQ(budget.Admit(t[i]), i < 3) << i;  // 150 for those
  }
  budget.Wait(t[3], woken.Of("d"));
  OPEN(budget, a, t[4]);
  EXPECT_TRUE(budget.Admit(t[4]));  // the kept quarter
  OPEN(budget, a, t[5]);
  budget.Wait(t[5], woken.Of("a"));  // a's own room: one answer in reading
  // a's answer fails: a has room again, and takes it before d, which came first.
  budget.Release(t[4], false);
  EXPECT_EQ(woken.names, std::vector<std::string>{"a"});
  budget.Release(t[1], false);
  EXPECT_EQ(woken.names, std::vector<std::string>{"a"});
  budget.Release(t[2], false);
  EXPECT_EQ(woken.names, (std::vector<std::string>{"a", "d"}));

  // e took a reply, then holds one for the pay limit: while others wait it reads no more, though
  // it has room.
  ASSERT_TRUE(answered(budget, e, 10, t[9]));
  budget.Release(t[9], true);
  ASSERT_TRUE(answered(budget, e, 10, t[6]));
  clock.At(200);
  OPEN(budget, c, t[7]);
  ASSERT_FALSE(budget.Admit(t[7]));
  budget.Wait(t[7], woken.Of("c"));
  OPEN(budget, e, t[8]);
  EXPECT_FALSE(budget.Admit(t[8]));
  budget.Release(t[5], false);
  budget.Release(t[3], false);
  EXPECT_EQ(woken.names, (std::vector<std::string>{"a", "d", "c"}));
  EXPECT_TRUE(budget.Admit(t[8]));  // no one waits now
}

// Callers that read and always have answers waiting keep the listener full, and a fresh
// connection that holds nothing still has its turn: it is not kept to the three quarters that
// those holding replies untaken are, so the first slots that free go to it in turn.
TEST(ReplyBudgetTest, ReadersThatFillTheListenerLeaveTurnsToFreshConnections) {
  TestClock clock;
  ReplyBudget budget(
      {.PerConnection = 1000, .PerListener = 200, .AnswerReserve = 40, .WaitingAnswerBytes = 1},
      clock.Function());
  Wakes woken;
  // Before the tickets: the wakes that their release runs push onto it.
  std::deque<ReplyBudget::Ticket*> readingNow;
  std::deque<ReplyBudget::Ticket> t(40);
  // a and b take an answer each: progress, and answers of 10, so that three of each fit their
  // rooms; five answers in reading fill the listener.
  ASSERT_TRUE(answered(budget, a, 10, t[0]));
  budget.Release(t[0], true);
  ASSERT_TRUE(answered(budget, b, 10, t[1]));
  budget.Release(t[1], true);
  for (size_t i = 2; i < 32; ++i) {
    OPEN(budget, i % 2 == 0 ? a : b, t[i]);
    if (budget.Admit(t[i])) {
      readingNow.push_back(&t[i]);
    } else {
      budget.Wait(t[i], [&, i] { readingNow.push_back(&t[i]); });
    }
  }
  ASSERT_EQ(budget.Total().Reading, 5u);
  ReplyBudget::Ticket fresh;
  OPEN(budget, c, fresh);
  ASSERT_FALSE(budget.Admit(fresh));
  budget.Wait(fresh, woken.Of("fresh"));
  // The readers take their answers one by one, each freeing one slot.
  for (int n = 0; n < 3 && woken.names.empty(); ++n) {
    ReplyBudget::Ticket* done = readingNow.front();
    readingNow.pop_front();
    const std::string& peer = (done - &t[0]) % 2 == 0 ? a : b;
    ASSERT_TRUE(budget.Hold(peer, 10, nullptr, *done));
    budget.Release(*done, true);
  }
  EXPECT_EQ(woken.names, std::vector<std::string>{"fresh"});
  EXPECT_EQ(budget.StateOf(fresh), State::Reading);
}

// An answer read counts at its size from then on, not at the receive limit, while its call waits
// for its upstream's status: the room goes to the next waiting answer at once.
TEST(ReplyBudgetTest, AnAnswerReadCountsAtItsSize) {
  TestClock clock;
  ReplyBudget budget({.PerConnection = 100, .PerListener = 85, .AnswerReserve = 40},
                     clock.Function());
  Wakes woken;
  ReplyBudget::Ticket first, second, third;
  OPEN(budget, a, first);
  OPEN(budget, b, second);
  OPEN(budget, c, third);
  ASSERT_TRUE(budget.Admit(first));
  ASSERT_TRUE(budget.Admit(second));
  budget.Wait(third, woken.Of("c"));
  budget.Measured(first, 5);
  EXPECT_EQ(woken.names, std::vector<std::string>{"c"});
  EXPECT_EQ(budget.Total().Reserved, 85u);
  // Held at its size; an answer as large as the reservation changes nothing.
  budget.Measured(second, 40);
  EXPECT_EQ(budget.Total().Reserved, 85u);
  ASSERT_TRUE(budget.Hold(a, 5, nullptr, first));
  EXPECT_EQ(budget.Total().Unsent, 5u);
  EXPECT_EQ(budget.Total().Reserved, 80u);
  budget.Release(first, true);
  budget.Release(second, false);
  budget.Release(third, false);
  EXPECT_EQ(budget.Total().Reserved, 0u);
  EXPECT_EQ(budget.Total().Unsent, 0u);
}

// A connection whose waiting calls its caller gives up, each a stream reset upstream, starts one
// upstream call at a time until it takes a reply.
TEST(ReplyBudgetTest, CallsStartAtOnceAndQueueOnlyBehindAnswersThatWait) {
  TestClock clock;
  ReplyBudget budget(
      {.PerConnection = 100, .PerListener = 200, .AnswerReserve = 40, .WaitingAnswerBytes = 20},
      clock.Function());
  Wakes woken;
  std::deque<ReplyBudget::Ticket> t(203);
  for (int i = 0; i < 200; ++i) {
    OPEN(budget, a, t[i]);  // a fresh connection's 200 calls all start now
  }
  EXPECT_EQ(budget.Of(a).Opened, 200u);
  // Its room holds one answer in reading and two waiting: then its new calls queue, and only its.
  ASSERT_TRUE(budget.Admit(t[0]));
  budget.Wait(t[1], woken.Of("a1"));
  EXPECT_TRUE(budget.Open(a, nullptr, t[200]));
  budget.Wait(t[2], woken.Of("a2"));
  EXPECT_FALSE(budget.Open(a, nullptr, t[201]));
  OPEN(budget, b, t[202]);
  // A call ends while its answer waits: one waiting answer holds its new calls back until it takes
  // a reply.
  EXPECT_EQ(budget.StopWaiting(t[1]), State::Opened);
  budget.Release(t[1], false);
  EXPECT_FALSE(budget.Open(a, nullptr, t[201]));
  ASSERT_TRUE(budget.Hold(a, 10, nullptr, t[0]));
  budget.Release(t[0], true);
  EXPECT_EQ(woken.names, std::vector<std::string>{"a2"});
  OPEN(budget, a, t[201]);
}

// What the proxy sends for calls that end without an upstream's answer, their statuses or its own
// replies, is not replies taken: a caller that draws them out of the proxy by the thousand makes
// no progress by them, nor by the proxy's own replies sent whole; one that reads besides keeps
// the progress of what it reads.
TEST(ReplyBudgetTest, BareEndsCostWhatTheProxySentForThem) {
  TestClock clock;
  TestTraffic traffic;
  ReplyBudget budget({.SendLimit = milliseconds(1000), .ProgressBytes = 100}, clock.Function());
  ReplyBudget::Ticket reading, failing, asking;
  ASSERT_TRUE(answered(budget, a, 10, reading));
  ASSERT_TRUE(answered(budget, b, 10, failing));
  ASSERT_TRUE(answered(budget, c, 10, asking));
  traffic.Take(a, 0);
  traffic.Take(b, 0);
  budget.Sweep(traffic.Function());
  for (int ms = 100; ms <= 1000; ms += 100) {
    clock.At(ms);
    traffic.Take(a, 200);
    traffic.Take(b, 200);
    for (int i = 0; i < 10; ++i) {
      budget.EndedBare(a, 8);  // ten statuses of its own beside what it reads
      budget.EndedBare(b, 20);
    }
    ReplyBudget::Ticket own;
    ASSERT_TRUE(budget.Hold(c, 50, nullptr, own));
    budget.Release(own, true);
    budget.Sweep(traffic.Function());
  }
  EXPECT_EQ(budget.StateOf(reading), State::Holding);
  const std::string expired =
      "8 reply not sent: the caller has taken no reply on this connection for 1000 ms";
  EXPECT_EQ(message(budget, failing), expired);
  EXPECT_EQ(message(budget, asking), expired);
}

// Past the listener's bound on calls in flight a call queues, and queued calls start by connection
// in turn as others end; an answer in reading is still in flight. Past the queue's bounds a call
// is refused, unless another connection has more queued: that one's newest call is refused
// instead. No call is ended for its length: its upstream takes its time, not its caller.
TEST(ReplyBudgetTest, CallsPastTheListenersBoundQueueAndStartInTurn) {
  TestClock clock;
  ReplyBudget budget({.PerConnection = 1000,
                      .PerListener = 1000,
                      .AnswerReserve = 10,
                      .InFlightPerListener = 3,
                      .FewCallsInFlight = 1,
                      .QueuedPerListener = 3,
                      .QueuedBytesPerListener = 100},
                     clock.Function());
  Wakes woken;
  std::deque<ReplyBudget::Ticket> t(10);
  OPEN(budget, a, t[0]);
  OPEN(budget, a, t[1]);
  OPEN(budget, b, t[3]);
  EXPECT_FALSE(budget.Open(a, nullptr, t[2]));  // the listener's bound
  // A connection with nothing in flight still starts one, within an eighth more (one here).
  ReplyBudget::Ticket single;
  OPEN(budget, e, single);
  budget.Queue(a, nullptr, 10, t[2], woken.Of("a2"));
  budget.Queue(b, nullptr, 10, t[4], woken.Of("b4"));
  budget.Queue(a, nullptr, 10, t[5], woken.Of("a5"));
  EXPECT_EQ(budget.Total().Queued, 3u);
  EXPECT_TRUE(woken.names.empty());
  // The queue is full: c, with none queued, takes the place of a's newest.
  budget.Queue(c, nullptr, 10, t[6], woken.Of("c6"));
  EXPECT_EQ(woken.names, std::vector<std::string>{"a5"});
  EXPECT_EQ(message(budget, t[5]),
            "8 call refused: 3 calls wait to start on this listener (limit 3), 2 of them on this "
            "connection");
  // d's call finds every connection with one queued: it is refused itself.
  budget.Queue(d, nullptr, 10, t[7], woken.Of("d7"));
  EXPECT_EQ(message(budget, t[7]),
            "8 call refused: 3 calls wait to start on this listener (limit 3), 0 of them on this "
            "connection");
  // And a request that would pass the queue's bytes.
  ReplyBudget::Ticket big;
  budget.Release(t[6], false);
  budget.Queue(e, nullptr, 90, big, woken.Of("big"));
  EXPECT_EQ(message(budget, big),
            "8 call refused: the calls waiting to start on this listener hold 20 bytes of requests "
            "(limit 100), 0 of them on this connection");

  // As calls end, a's queued call starts, then b's, in turn, though a has another.
  woken.names.clear();
  budget.Release(single, false);
  budget.Queue(a, nullptr, 10, t[9], woken.Of("a9"));
  ASSERT_TRUE(budget.Admit(t[0]));
  clock.At(60000);
  budget.Sweep({});
  EXPECT_EQ(budget.StateOf(t[0]), State::Reading);
  EXPECT_TRUE(woken.names.empty());
  budget.Release(t[1], false);
  EXPECT_EQ(woken.names, std::vector<std::string>{"a2"});
  EXPECT_EQ(budget.StateOf(t[2]), State::Opened);
  budget.Release(t[3], false);
  EXPECT_EQ(woken.names, (std::vector<std::string>{"a2", "b4"}));
  budget.Release(t[0], false);
  EXPECT_EQ(woken.names, (std::vector<std::string>{"a2", "b4", "a9"}));
  EXPECT_EQ(budget.Total().Queued, 0u);
  EXPECT_EQ(budget.Total().Opened, 3u);
  // A queued call that its caller gives up leaves at once.
  budget.Queue(a, nullptr, 10, t[8], woken.Of("a8"));
  EXPECT_EQ(budget.StopWaiting(t[8]), State::Idle);
  EXPECT_EQ(budget.Total().Queued, 0u);
}

// An upstream's bound holds back only the calls to it, of callers that owe (here: a reply held
// untaken for the pay limit): a connection's calls to the full upstream queue, its calls and other
// connections' to other upstreams start, and so do the calls of a caller that reads.
TEST(ReplyBudgetTest, CallsPastAnUpstreamsBoundQueueWhileOthersStart) {
  TestClock clock;
  ReplyBudget budget({.PerConnection = 1000,
                      .PerListener = 1000,
                      .AnswerReserve = 10,
                      .InFlightPerListener = 10,
                      .InFlightPerUpstream = 2,
                      .FewCallsInFlight = 1},
                     clock.Function());
  const int hungServer = 0, otherServer = 0;
  const void* hung = &hungServer;
  const void* other = &otherServer;
  Wakes woken;
  std::deque<ReplyBudget::Ticket> t(8);
  ReplyBudget::Ticket heldA, heldB;
  ASSERT_TRUE(answered(budget, a, 10, heldA));
  ASSERT_TRUE(answered(budget, b, 10, heldB));
  clock.At(1000);
  budget.Sweep({});
  ASSERT_TRUE(budget.Open(a, nullptr, t[0], hung));
  ASSERT_TRUE(budget.Open(a, nullptr, t[1], hung));
  EXPECT_FALSE(budget.Open(a, nullptr, t[2], hung));
  budget.Queue(a, nullptr, 10, t[2], woken.Of("a2"), hung);
  EXPECT_TRUE(budget.Open(a, nullptr, t[3], other));  // not behind its queued call to `hung`
  EXPECT_TRUE(budget.Open(b, nullptr, t[4], other));
  EXPECT_FALSE(budget.Open(b, nullptr, t[5], hung));
  budget.Queue(b, nullptr, 10, t[5], woken.Of("b5"), hung);
  // c's caller takes a reply: it is not held back.
  ASSERT_TRUE(budget.Open(c, nullptr, t[6], other));
  ASSERT_TRUE(budget.Admit(t[6]));
  ASSERT_TRUE(budget.Hold(c, 5, nullptr, t[6]));
  budget.Release(t[6], true);
  EXPECT_TRUE(budget.Open(c, nullptr, t[6], hung));
  EXPECT_TRUE(budget.Open(c, nullptr, t[7], hung));
  EXPECT_TRUE(woken.names.empty());
  budget.Release(t[6], false);
  budget.Release(t[7], false);
  budget.Release(t[0], false);
  EXPECT_EQ(woken.names, std::vector<std::string>{"a2"});
  budget.Release(t[1], false);
  EXPECT_EQ(woken.names, (std::vector<std::string>{"a2", "b5"}));
  // Once no call counts an upstream, it is forgotten and counted afresh.
  for (auto& x : t) {
    budget.Release(x, false);
  }
  budget.Sweep({});
  ASSERT_TRUE(budget.Open(a, nullptr, t[0], hung));
  ASSERT_TRUE(budget.Open(a, nullptr, t[1], hung));
  EXPECT_FALSE(budget.Open(a, nullptr, t[2], hung));

  // A call queued at the listener's bound behind one to the full upstream starts once the
  // listener has room, ahead of it.
  ReplyBudget full({.InFlightPerListener = 3, .InFlightPerUpstream = 2, .FewCallsInFlight = 1},
                   clock.Function());
  std::deque<ReplyBudget::Ticket> q(5);
  ReplyBudget::Ticket heldFull;
  ASSERT_TRUE(answered(full, a, 10, heldFull));
  clock.At(2000);
  full.Sweep({});
  ASSERT_TRUE(full.Open(a, nullptr, q[0], hung));
  ASSERT_TRUE(full.Open(a, nullptr, q[1], hung));
  ASSERT_TRUE(full.Open(b, nullptr, q[2], other));
  full.Queue(a, nullptr, 10, q[3], woken.Of("q3"), hung);
  EXPECT_FALSE(full.Open(a, nullptr, q[4], other));  // the listener's bound holds it
  full.Queue(a, nullptr, 10, q[4], woken.Of("q4"), other);
  woken.names.clear();
  full.Release(q[2], false);
  EXPECT_EQ(woken.names, std::vector<std::string>{"q4"});
  EXPECT_EQ(full.StateOf(q[3]), State::Queued);
}

const char* nameOf(State s) {
  switch (s) {
    case State::Idle:
      return "Idle";
    case State::Queued:
      return "Queued";
    case State::Opened:
      return "Opened";
    case State::Waiting:
      return "Waiting";
    case State::Reading:
      return "Reading";
    case State::Holding:
      return "Holding";
    case State::Ended:
      return "Ended";
    case State::Gone:
      return "Gone";
  }
  return "?";
}

// The start rule, as each path that starts a call asks it: a new call, the queue as calls end, a
// call that finds the queue full. Each case sets the scene and tells how the calls in question
// stand.
TEST(ReplyBudgetTest, OneStartRuleForNewAndQueuedCalls) {
  struct Scene {
    TestClock clock;
    ReplyBudget budget;
    std::deque<ReplyBudget::Ticket> t = std::deque<ReplyBudget::Ticket>(100);
    Wakes woken;
    explicit Scene(ReplyBounds bounds) : budget(bounds, clock.Function()) {}
    std::string Of(std::initializer_list<size_t> which) {
      std::string out;
      for (size_t i : which) {
        out += (out.empty() ? "" : " ") + std::string(nameOf(budget.StateOf(t[i])));
      }
      return out;
    }
  };
  const int busyServer = 0, freeServer = 0, slowServer = 0, otherServer = 0;
  const void* busy = &busyServer;
  const void* spare = &freeServer;
  const void* slow = &slowServer;
  const void* other = &otherServer;
  struct Case {
    std::string name;
    ReplyBounds bounds;
    std::function<std::string(Scene&)> run;
    std::string outcome;
  };
  const Case cases[] = {
      // The listener's 4 in flight are held by calls that the bounds ended and whose upstreams
      // have not ended them yet; a connection with fewer than 3 in flight starts against the
      // live ones, up to 5.
      {"a bystander's queued call, and its new one, start against the live calls",
       {.PerConnection = 1000,
        .PerListener = 1000,
        .AnswerReserve = 10,
        .InFlightPerListener = 4,
        .FewCallsInFlight = 3},
       [](Scene& s) {
         EXPECT_TRUE(answered(s.budget, a, 5, s.t[0]));  // a never takes it
         for (size_t i = 1; i <= 4; ++i) {
           EXPECT_TRUE(s.budget.Open(a, nullptr, s.t[i]));
         }
         EXPECT_TRUE(s.budget.Open(b, nullptr, s.t[5]));  // the fifth live call
         EXPECT_FALSE(s.budget.Open(b, nullptr, s.t[6]));
         s.budget.Queue(b, nullptr, 1, s.t[6], s.woken.Of("b6"));
         s.clock.At(10000);
         s.budget.Sweep({});  // a's calls end at the send limit
         const bool started = s.budget.Open(b, nullptr, s.t[7]);
         return s.Of({1, 6}) + (started ? " new started" : " new held");
       },
       "Ended Opened new started"},
      // a owes (a reply held untaken for the pay limit); `busy` is at its bound of 2. Its call to
      // `free`, queued behind 65 to `busy` while the listener was full, starts once the listener
      // has room.
      {"65 calls queued ahead of a call to a free upstream",
       {.PerConnection = 1000,
        .PerListener = 1000,
        .AnswerReserve = 10,
        .PayLimit = milliseconds(100),
        .InFlightPerListener = 4,
        .InFlightPerUpstream = 2,
        .FewCallsInFlight = 1,
        .QueuedPerListener = 100,
        .QueuedBytesPerListener = 100},
       [=](Scene& s) {
         EXPECT_TRUE(answered(s.budget, a, 5, s.t[0]));
         EXPECT_TRUE(s.budget.Open(a, nullptr, s.t[1], busy));
         EXPECT_TRUE(s.budget.Open(a, nullptr, s.t[2], busy));
         EXPECT_TRUE(s.budget.Open(c, nullptr, s.t[3], other));
         EXPECT_TRUE(s.budget.Open(c, nullptr, s.t[4], other));
         s.clock.At(100);
         s.budget.Sweep({});
         for (size_t i = 10; i < 75; ++i) {
           s.budget.Queue(a, nullptr, 1, s.t[i], s.woken.Of("busy"), busy);
         }
         s.budget.Queue(a, nullptr, 1, s.t[75], s.woken.Of("free"), spare);
         s.budget.Release(s.t[3], false);
         size_t queued = 0;
         for (size_t i = 10; i < 75; ++i) {
           queued += s.budget.StateOf(s.t[i]) == State::Queued ? 1 : 0;
         }
         return std::to_string(queued) + " to busy queued, " + s.Of({75}) + " " +
                (s.woken.names == std::vector<std::string>{"free"} ? "woken" : "not woken");
       },
       "65 to busy queued, Opened woken"},
      // At the bound on queued bytes (100), the connection holding the most bytes pays, not the
      // one with the most calls queued.
      {"the bytes bound's payer",
       {.InFlightPerListener = 1,
        .FewCallsInFlight = 0,
        .QueuedPerListener = 100,
        .QueuedBytesPerListener = 100},
       [](Scene& s) {
         EXPECT_TRUE(s.budget.Open(e, nullptr, s.t[0]));
         for (size_t i = 1; i <= 5; ++i) {
           s.budget.Queue(a, nullptr, 2, s.t[i], s.woken.Of("a"));  // 5 calls, 10 bytes
         }
         s.budget.Queue(b, nullptr, 80, s.t[6], s.woken.Of("b"));
         s.budget.Queue(c, nullptr, 20, s.t[7], s.woken.Of("c"));
         return s.Of({1, 5, 6, 7}) + ": " + message(s.budget, s.t[6]);
       },
       "Queued Queued Ended Queued: 8 call refused: the calls waiting to start on this listener "
       "hold 90 bytes of requests (limit 100), 80 of them on this connection"},
      // `slow`'s bound of 2 counts the calls of connections that owe. a's calls, whose answers
      // have not come for 5 s, count for nothing: a starts more. b holds a reply and an answer
      // waits behind it: it owes, and its calls count; it starts two, then is held, and so is a
      // then, which has not made progress either. c, which has taken a reply, starts.
      {"a caller whose answers are slow fills no upstream's bound",
       {.PerConnection = 1000,
        .PerListener = 1000,
        .AnswerReserve = 10,
        .WaitingAnswerBytes = 1,
        .InFlightPerListener = 10,
        .InFlightPerUpstream = 2,
        .FewCallsInFlight = 1},
       [=](Scene& s) {
         std::string out;
         auto open = [&](const std::string& peer, size_t i) {
           out += s.budget.Open(peer, nullptr, s.t[i], slow) ? "+" : "-";
         };
         EXPECT_TRUE(s.budget.Open(a, nullptr, s.t[0], slow));
         EXPECT_TRUE(s.budget.Open(a, nullptr, s.t[1], slow));
         s.clock.At(5000);
         s.budget.Sweep({});
         out += "a";
         open(a, 2);
         EXPECT_TRUE(answered(s.budget, b, 10, s.t[3]));
         EXPECT_TRUE(s.budget.Open(b, nullptr, s.t[4], other));
         EXPECT_FALSE(s.budget.Admit(s.t[4]));
         s.budget.Wait(s.t[4], s.woken.Of("b4"));
         out += " b";
         open(b, 5);
         open(b, 6);
         open(b, 7);
         out += " a";
         open(a, 8);
         EXPECT_TRUE(answered(s.budget, c, 10, s.t[9]));
         s.budget.Release(s.t[9], true);
         out += " c";
         open(c, 10);
         return out;
       },
       "a+ b++- a- c+"},
      // a's callers give up 2 calls to `busy` whose upstream calls go on: they count for a and
      // `busy` alone, so a's next call there queues at its bound of 2 gone calls while its call
      // to `other` and b's calls start; one of those ending starts a's.
      {"calls whose callers have gone hold back only their own connection's calls to that upstream",
       {.PerConnection = 1000,
        .PerListener = 1000,
        .AnswerReserve = 10,
        .InFlightPerListener = 10,
        .GonePerConnection = 2},
       [=](Scene& s) {
         EXPECT_TRUE(s.budget.Open(a, nullptr, s.t[0], busy));
         EXPECT_TRUE(s.budget.Open(a, nullptr, s.t[1], busy));
         s.budget.Leave(s.t[0]);
         s.budget.Leave(s.t[1]);
         const bool aStarted = s.budget.Open(a, nullptr, s.t[2], busy);
         s.budget.Queue(a, nullptr, 1, s.t[2], s.woken.Of("a2"), busy);
         const bool otherStarted = s.budget.Open(a, nullptr, s.t[5], other);
         const bool bStarted =
             s.budget.Open(b, nullptr, s.t[3], busy) && s.budget.Open(b, nullptr, s.t[4], busy);
         const std::string before = s.Of({0, 1, 2});
         s.budget.Release(s.t[0], false);
         return before + (aStarted ? " a started" : " a held") +
                (otherStarted ? " a to other started" : " a to other held") +
                (bStarted ? " b started" : " b held") + ", then " + s.Of({0, 2});
       },
       "Gone Gone Queued a held a to other started b started, then Idle Opened"},
  };
  for (const Case& x : cases) {
    SCOPED_TRACE(x.name);
    Scene scene(x.bounds);
    EXPECT_EQ(x.run(scene), x.outcome);
    for (auto& t : scene.t) {
      scene.budget.Release(t, false);
    }
  }
}

TEST(ReplyBudgetTest, WithdrawingAndClosing) {
  TestClock clock;
  ReplyBudget budget({.PerConnection = 100, .PerListener = 100, .AnswerReserve = 60},
                     clock.Function());
  Wakes woken;
  ReplyBudget::Ticket held, withdrawn, woken1, ended, later, queued;
  ASSERT_TRUE(answered(budget, a, 50, held));
  OPEN(budget, a, withdrawn);
  OPEN(budget, b, woken1);
  budget.Wait(withdrawn, woken.Of("withdrawn"));
  budget.Wait(woken1, woken.Of("woken"));
  // The deadline of the first waiting call passes: it waits no more, its upstream call is still
  // open, and it is not woken.
  EXPECT_EQ(budget.StopWaiting(withdrawn), State::Opened);
  budget.Release(held, true);
  EXPECT_EQ(woken.names, std::vector<std::string>{"woken"});
  EXPECT_EQ(budget.StopWaiting(woken1), State::Reading);
  budget.Release(withdrawn, false);

  // Closing ends the waiting and queued calls, and every later one.
  OPEN(budget, c, ended);
  budget.Wait(ended, woken.Of("ended"));
  budget.Queue(c, nullptr, 10, queued, woken.Of("queued"));
  budget.Close();
  EXPECT_EQ(message(budget, ended), "14 call ended: the server is stopping");
  EXPECT_EQ(message(budget, queued), "14 call ended: the server is stopping");
  EXPECT_FALSE(budget.Open(d, nullptr, later));
  budget.Queue(d, nullptr, 10, later, woken.Of("later"));
  EXPECT_EQ(message(budget, later), "14 call ended: the server is stopping");
  EXPECT_EQ(woken.names, (std::vector<std::string>{"woken", "queued", "ended", "later"}));
}

TEST(ReplyBudgetTest, AHoldThatThrowsChangesNothing) {
  TestClock clock;
  ReplyBudget budget({.PerConnection = 100, .PerListener = 150, .AnswerReserve = 40},
                     clock.Function());
  ReplyBudget::Ticket reading, idle;
  OPEN(budget, a, reading);
  ASSERT_TRUE(budget.Admit(reading));
  clock.failing->store(true);
  EXPECT_THROW((void)budget.Hold(a, 10, nullptr, reading), std::runtime_error);
  EXPECT_THROW((void)budget.Hold(a, 10, nullptr, idle), std::runtime_error);
  EXPECT_EQ(budget.StateOf(reading), State::Reading);
  EXPECT_EQ(budget.Total().Reserved, 40u);
  EXPECT_EQ(budget.Total().Unsent, 0u);
  // A release needs no clock; a sent reply without one just records no progress.
  clock.failing->store(false);
  ASSERT_TRUE(budget.Hold(a, 10, nullptr, reading));
  clock.failing->store(true);
  budget.Release(reading, true);
  EXPECT_EQ(budget.Total().Unsent, 0u);
}

bool eventually(const std::function<bool()>& done, milliseconds within = milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

std::string request(const std::string& text, int count = 0) {
  gatewaytest::EchoRequest r;
  r.set_text(text);
  r.set_count(count);
  return r.SerializeAsString();
}

constexpr milliseconds kWait(10000);
const std::string kSay = "/gatewaytest.Echo/Say";

// A request that the test peer echoes back: a reply of the same `bytes`.
std::string echoed(size_t bytes) {
  std::string r = request(std::string(bytes, 'x'));
  return request(std::string(bytes - (r.size() - bytes), 'x'));
}

bool zero(const ReplyBudget& budget) {
  const ReplyBudget::Usage u = budget.Total();
  return u.Unsent == 0 && u.Reserved == 0 && u.Reading == 0 && u.Opened == 0 && u.Queued == 0;
}

constexpr size_t kReply = 300 << 10;

// Room on a listener for `n` replies of connections that make no progress (a quarter more is kept
// for those that do).
size_t listenerFor(size_t n) { return n * kReply * 4 / 3 + 4000; }

// Room for three replies per connection, once its caller takes them; answers are counted at their
// own size while in reading.
ReplyBounds threeReplies() {
  return {.PerConnection = 3 * kReply + 1000,
          .PerListener = 5 * kReply + 1000,
          .AnswerReserve = kReply,
          .SendLimit = milliseconds(400),
          .PayLimit = milliseconds(200)};
}

// A caller that takes one reply every 150 ms gets all twenty, though the last waits far longer
// than the send limit; the proxy holds at most its bound for it meanwhile.
TEST(ServerReplyBoundTest, ASlowReaderGetsEveryReply) {
  ReplyBounds bounds = threeReplies();
  // Far above the reader's pace, so that a loaded machine's delays do not end its replies.
  bounds.SendLimit = milliseconds(1000);
  auto budget = std::make_shared<ReplyBudget>(bounds);
  testing::EchoGateway gateway({}, {}, nullptr, budget);
  testing::UnreadCaller reader(gateway.Port());
  std::vector<int32_t> calls;
  for (int i = 0; i < 20; ++i) {
    calls.push_back(reader.Call(kSay, echoed(kReply)));
  }
  size_t mostHeld = 0;
  std::set<int32_t> opened;
  const auto started = std::chrono::steady_clock::now();
  for (size_t done = 0; done < calls.size();) {
    std::this_thread::sleep_for(milliseconds(150));
    mostHeld = std::max(mostHeld, budget->Total().Unsent + budget->Total().Reserved);
    done = 0;
    bool openedOne = false;
    for (int32_t id : calls) {
      const auto outcome = reader.Of(id);
      if (outcome.Code) {
        ++done;
      } else if (outcome.Headers && !openedOne && !opened.contains(id)) {
        reader.Open(id, kReply + 1000);  // the oldest reply held and not yet let through
        opened.insert(id);
        openedOne = true;
      }
    }
    ASSERT_LT(std::chrono::steady_clock::now() - started, 2 * kWait);
  }
  for (int32_t id : calls) {
    EXPECT_EQ(reader.Of(id).Code, 0) << reader.Of(id).Message;
  }
  EXPECT_LE(mostHeld, bounds.PerConnection);
  EXPECT_GT(std::chrono::steady_clock::now() - started, 2 * bounds.SendLimit);
  EXPECT_TRUE(eventually([&] { return zero(*budget); }));
}

// A caller that takes its replies side by side, a little of each at a time, has none of them
// whole for longer than the send limit, yet its connection takes bytes all along: it keeps every
// reply, and the budget knows it by the name gRPC gives the caller.
TEST(ServerReplyBoundTest, ACallerTakingRepliesSideBySideKeepsThemPastTheLimit) {
  constexpr size_t kSmall = 64 << 10;
  const ReplyBounds bounds{.PerConnection = 3 * kSmall + 1000,
                           .PerListener = 100 * kSmall,
                           .AnswerReserve = kSmall,
                           .SendLimit = milliseconds(1000),
                           .PayLimit = milliseconds(200),
                           .ProgressBytes = 4096};
  auto budget = std::make_shared<ReplyBudget>(bounds);
  testing::EchoGateway gateway({}, {}, nullptr, budget);
  testing::UnreadCaller reader(gateway.Port());
  // Known before any reply is held: which calls get room first is the server's choice, and the
  // ones that wait have no headers yet.
  int serverSocket = -1;
  ASSERT_TRUE(eventually(
      [&] { return (serverSocket = testing::NoteServerSocketOf(reader.Socket())) >= 0; }));
  std::vector<int32_t> calls;
  for (int i = 0; i < 5; ++i) {
    calls.push_back(reader.Call(kSay, echoed(kSmall)));
  }
  const auto started = std::chrono::steady_clock::now();
  for (size_t done = 0; done < calls.size();) {
    std::this_thread::sleep_for(milliseconds(100));
    done = 0;
    for (int32_t id : calls) {
      const auto outcome = reader.Of(id);
      if (outcome.Code) {
        ++done;
      } else if (outcome.Headers) {
        reader.Open(id, 4096);  // more than a second for a whole reply
      }
    }
    ASSERT_LT(std::chrono::steady_clock::now() - started, 3 * kWait);
  }
  ForgetPeerSocket(serverSocket);
  for (int32_t id : calls) {
    EXPECT_EQ(reader.Of(id).Code, 0) << reader.Of(id).Message;
  }
  EXPECT_GT(std::chrono::steady_clock::now() - started, 2 * bounds.SendLimit);
  EXPECT_TRUE(eventually([&] { return zero(*budget); }));
}

// A caller that takes nothing holds one answer, as many more wait as its room holds (their
// answers stay upstream), its further calls keep their requests here, and callers on other
// connections are served meanwhile. At the send limit its held reply and waiting calls end,
// counted by the status the caller got.
TEST(ServerReplyBoundTest, ACallerThatTakesNothingHoldsItsBoundUntilTheLimit) {
  ReplyBounds bounds = threeReplies();
  bounds.SendLimit = milliseconds(1000);
  bounds.WaitingAnswerBytes = kReply;  // its room holds one waiting answer
  auto budget = std::make_shared<ReplyBudget>(bounds);
  testing::EchoGateway gateway({RequestMetrics()}, {}, nullptr, budget);
  const testing::Counts before =
      testing::CountsOf("unary", "gatewaytest.Echo", "Say", "ResourceExhausted");
  testing::UnreadCaller stalled(gateway.Port());
  std::vector<int32_t> calls;
  auto holds = [&](size_t unsent, size_t waiting, size_t queued) {
    return eventually([&] {
      const ReplyBudget::Usage u = budget->Total();
      return u.Unsent == unsent && u.Waiting == waiting && u.Queued == queued;
    });
  };
  calls.push_back(stalled.Call(kSay, echoed(kReply)));
  ASSERT_TRUE(holds(kReply, 0, 0));
  calls.push_back(stalled.Call(kSay, echoed(kReply)));
  ASSERT_TRUE(holds(kReply, 1, 0));
  for (int i = 0; i < 4; ++i) {
    calls.push_back(stalled.Call(kSay, echoed(kReply)));
  }
  ASSERT_TRUE(holds(kReply, 1, 4))
      << budget->Total().Unsent << " " << budget->Total().Waiting << " " << budget->Total().Queued;
  EXPECT_EQ(gateway.Peer().Calls().size(), 2u);
  auto other = testing::CallRaw(gateway.NewChannel(), kSay, echoed(kReply));
  EXPECT_TRUE(other.Status.ok()) << other.Status.error_message();

  const std::string why = ": the caller has taken no reply on this connection for 1000 ms";
  int notSent = 0, ended = 0;
  for (int32_t id : calls) {
    ASSERT_TRUE(stalled.WaitStatus(id, kWait));
    EXPECT_EQ(stalled.Of(id).Code, grpc::StatusCode::RESOURCE_EXHAUSTED);
    const std::string& text = stalled.Of(id).Message;
    notSent += text == "reply not sent" + why;
    ended += text == "call ended" + why;
  }
  EXPECT_EQ(notSent, 1);
  EXPECT_EQ(ended, 5);
  EXPECT_TRUE(eventually([&] { return zero(*budget); }));
  // The held reply was counted OK by After, and ends ResourceExhausted.
  std::vector<std::string> seen = gateway.Links().TakeEnded(7);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), kSay + " 8 reply not sent" + why), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), kSay + " 8 call ended" + why), 5);
  const testing::Counts after =
      testing::CountsAfter("unary", "gatewaytest.Echo", "Say", "ResourceExhausted", before, 6);
  EXPECT_EQ(after.Handled - before.Handled, 6);
}

// A call waiting for room that its caller gives up leaves the queue at once, whether its caller
// cancels it or its deadline passes, and is counted as its caller saw it end; the replies held
// for others stay.
TEST(ServerReplyBoundTest, AWaitingCallThatItsCallerGivesUpLeavesAtOnce) {
  ReplyBounds bounds = threeReplies();
  bounds.PerListener = listenerFor(2);
  bounds.SendLimit = milliseconds(60000);
  bounds.PayLimit = milliseconds(60000);
  auto budget = std::make_shared<ReplyBudget>(bounds);
  testing::EchoGateway gateway({RequestMetrics()}, {}, nullptr, budget);
  testing::UnreadCaller three(gateway.Port()), two(gateway.Port());
  for (int i = 0; i < 3; ++i) {
    three.Call(kSay, echoed(kReply));
  }
  for (int i = 0; i < 2; ++i) {
    two.Call(kSay, echoed(kReply));
  }
  ASSERT_TRUE(eventually(
      [&] { return budget->Total().Unsent == 2 * kReply && budget->Total().Waiting == 3; }));
  gateway.Links().TakeEnded(0, milliseconds(0));
  const testing::Counts cancelledBefore =
      testing::CountsOf("unary", "gatewaytest.Echo", "Say", "Canceled");
  const testing::Counts expiredBefore =
      testing::CountsOf("unary", "gatewaytest.Echo", "Say", "DeadlineExceeded");

  testing::UnreadCaller waiter(gateway.Port());
  const int32_t cancelled = waiter.Call(kSay, echoed(kReply));
  ASSERT_TRUE(eventually([&] { return budget->Total().Waiting == 4; }));
  waiter.Cancel(cancelled);
  EXPECT_TRUE(eventually([&] { return budget->Total().Waiting == 3; }, milliseconds(2000)));

  const auto started = std::chrono::steady_clock::now();
  auto expired = testing::CallRaw(gateway.NewChannel(), kSay, echoed(kReply), milliseconds(500));
  EXPECT_EQ(expired.Status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(eventually([&] { return budget->Total().Waiting == 3; }, milliseconds(2000)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(3000));

  // The caller's own deadline passes before the server's, which counts from the request's
  // arrival: the server may see the caller's reset of the stream first.
  const std::vector<std::string> ended = gateway.Links().TakeEnded(2);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0], kSay + " 1 Cancelled");
  EXPECT_TRUE(ended[1] == kSay + " 4 Deadline Exceeded" || ended[1] == kSay + " 1 Cancelled")
      << ended[1];
  const bool expiredSeen = ended[1] == kSay + " 4 Deadline Exceeded";
  const testing::Counts cancelledAfter = testing::CountsAfter(
      "unary", "gatewaytest.Echo", "Say", "Canceled", cancelledBefore, expiredSeen ? 1 : 2);
  const testing::Counts expiredAfter = testing::CountsAfter(
      "unary", "gatewaytest.Echo", "Say", "DeadlineExceeded", expiredBefore, expiredSeen ? 1 : 0);
  EXPECT_EQ(cancelledAfter.Handled - cancelledBefore.Handled, expiredSeen ? 1 : 2);
  EXPECT_EQ(expiredAfter.Handled - expiredBefore.Handled, expiredSeen ? 1 : 0);
  EXPECT_EQ(budget->Total().Unsent, 2 * kReply);
}

// With the listener full of replies that nobody takes, a reading caller on another connection
// waits only until the connections that have taken nothing for the pay limit pay, the one
// holding the most first; the other keeps its replies.
TEST(ServerReplyBoundTest, TheStalledPayForAReaderTheMostFirst) {
  ReplyBounds bounds = threeReplies();
  bounds.PerListener = listenerFor(3);
  bounds.SendLimit = milliseconds(20000);
  auto budget = std::make_shared<ReplyBudget>(bounds);
  testing::EchoGateway gateway({}, {}, nullptr, budget);
  testing::UnreadCaller most(gateway.Port());
  testing::UnreadCaller less(gateway.Port());
  std::vector<int32_t> mostCalls, lessCalls;
  for (int i = 0; i < 3; ++i) {
    mostCalls.push_back(most.Call(kSay, echoed(2 * kReply)));
  }
  ASSERT_TRUE(eventually([&] { return budget->Total().Unsent == 2 * kReply; }));
  for (int i = 0; i < 2; ++i) {
    lessCalls.push_back(less.Call(kSay, echoed(kReply)));
  }
  ASSERT_TRUE(eventually([&] { return budget->Total().Unsent == 3 * kReply; }));

  auto normal = testing::CallRaw(gateway.NewChannel(), kSay, echoed(kReply));
  EXPECT_TRUE(normal.Status.ok()) << normal.Status.error_message();
  EXPECT_EQ(normal.Bytes.size(), kReply);
  const std::regex paid(
      "(reply not sent|call ended): the listener holds \\d+ bytes of replies for its callers "
      "\\(limit " +
      std::to_string(bounds.PerListener) + "\\), and this connection has taken none of its " +
      std::to_string(2 * kReply) + " bytes for \\d+ ms");
  for (int32_t id : mostCalls) {
    ASSERT_TRUE(most.WaitStatus(id, kWait));
    EXPECT_EQ(most.Of(id).Code, grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_TRUE(std::regex_match(most.Of(id).Message, paid)) << most.Of(id).Message;
  }
  for (int32_t id : lessCalls) {
    EXPECT_FALSE(less.Of(id).Code.has_value());
  }
  EXPECT_TRUE(eventually([&] { return budget->Total().Unsent == kReply; }))
      << budget->Total().Unsent;  // the reader's reply is held until its write has completed
  less.Close();
  EXPECT_TRUE(eventually([&] { return zero(*budget); }));
}

// Whatever ends a call that holds a reply or waits for room, what it held comes back, and the
// server goes on serving (and shuts down at the end: no call is left behind).
TEST(ServerReplyBoundTest, TheCountsReturnToZeroAfterEachAttack) {
  TestClock clock;
  ReplyBounds bounds = threeReplies();
  bounds.SendLimit = milliseconds(60000);
  bounds.PayLimit = milliseconds(60000);
  auto budget = std::make_shared<ReplyBudget>(bounds, clock.Function());
  testing::EchoGateway gateway({}, {}, nullptr, budget);
  auto channel = gateway.NewChannel();
  struct Case {
    std::string name;
    std::string path;
    std::string request;
    int calls;  // the first holds a reply, the others wait
    std::function<void(testing::UnreadCaller&, int32_t)> end;
    std::string ended;  // how the chain saw the first call end: as its caller did
  };
  const Case cases[] = {
      {"cancelled call", kSay, echoed(kReply), 1,
       [](testing::UnreadCaller& c, int32_t id) { c.Cancel(id); }, kSay + " 1 Cancelled"},
      {"peer gone", kSay, echoed(kReply), 1, [](testing::UnreadCaller& c, int32_t) { c.Close(); },
       kSay + " 1 Cancelled"},
      {"peer gone with calls waiting", kSay, echoed(kReply), 5,
       [](testing::UnreadCaller& c, int32_t) { c.Close(); }, kSay + " 1 Cancelled"},
      {"write failed", "/gatewaytest.Echo/Watch", request(std::string(kReply, 'w'), 3), 1,
       [](testing::UnreadCaller& c, int32_t) { c.Close(); },
       "/gatewaytest.Echo/Watch 1 context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(eventually([&] { return zero(*budget); }));
    gateway.Links().Take();
    gateway.Links().TakeEnded(0, milliseconds(0));
    {
      testing::UnreadCaller caller(gateway.Port());
      int32_t first = 0;
      for (int i = 0; i < c.calls; ++i) {
        const int32_t id = caller.Call(c.path, c.request);
        first = first == 0 ? id : first;
      }
      ASSERT_TRUE(eventually([&] {
        return budget->Total().Unsent > 0 &&
               budget->Total().Waiting == static_cast<size_t>(std::max(0, c.calls - 1));
      }));
      c.end(caller, first);
      EXPECT_TRUE(eventually([&] { return zero(*budget); })) << budget->Total().Unsent;
    }
    std::vector<std::string> ended = gateway.Links().TakeEnded(c.calls);
    ASSERT_EQ(ended.size(), static_cast<size_t>(c.calls));
    EXPECT_EQ(ended.front(), c.ended);
    EXPECT_TRUE(testing::CallRaw(channel, kSay, request("again")).Status.ok());
  }

  SCOPED_TRACE("a step that throws");
  ASSERT_TRUE(eventually([&] { return zero(*budget); }));
  gateway.Links().Take();
  gateway.Links().TakeEnded(0, milliseconds(0));
  clock.failing->store(true);
  auto failed = testing::CallRaw(channel, kSay, request("thrown"));
  clock.failing->store(false);
  EXPECT_EQ(failed.Status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(failed.Status.error_message(), "internal error");
  EXPECT_EQ(gateway.Links().Take().back(), "after " + kSay + " 13");
  EXPECT_EQ(gateway.Links().TakeEnded(1), std::vector<std::string>{kSay + " 13 internal error"});
  EXPECT_TRUE(zero(*budget));
  EXPECT_TRUE(testing::CallRaw(channel, kSay, request("again")).Status.ok());
}

}  // namespace
}  // namespace dmzproxy::gateway
