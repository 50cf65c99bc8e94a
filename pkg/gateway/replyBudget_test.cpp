#include "pkg/gateway/replyBudget.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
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

// Admission reserves room for each answer; over either bound a call waits, and room goes to the
// waiting calls in the order they came, each as its own connection's bound allows.
TEST(ReplyBudgetTest, AdmitsWhileThereIsRoomAndQueuesInArrivalOrder) {
  TestClock clock;
  ReplyBudget budget({.PerConnection = 100, .PerListener = 150, .AnswerReserve = 40},
                     clock.Function(), false);
  std::deque<ReplyBudget::Ticket> t(6);
  Wakes woken;
  EXPECT_TRUE(budget.Admit(a, nullptr, t[0]));
  EXPECT_TRUE(budget.Admit(a, nullptr, t[1]));
  EXPECT_FALSE(budget.Admit(a, nullptr, t[2]));  // a's own bound
  budget.Wait(a, nullptr, t[2], woken.Of("a2"));
  EXPECT_TRUE(budget.Admit(b, nullptr, t[3]));
  EXPECT_FALSE(budget.Admit(c, nullptr, t[4]));  // the listener's bound
  budget.Wait(c, nullptr, t[4], woken.Of("c4"));
  // b has room of its own, but c came first.
  budget.Wait(b, nullptr, t[5], woken.Of("b5"));
  EXPECT_EQ(budget.Total().Reserved, 120u);
  EXPECT_EQ(budget.Total().Reading, 3u);
  EXPECT_EQ(budget.Total().Waiting, 3u);
  EXPECT_TRUE(woken.names.empty());

  struct Step {
    std::string name;
    std::function<void()> act;
    std::vector<std::string> woken;  // so far
    size_t unsent, reserved;
  };
  const Step steps[] = {
      // a's answer is 10 bytes: a has room for a2 again, and the listener for one answer.
      {"a's answer read", [&] { EXPECT_TRUE(budget.Hold(a, 10, nullptr, t[0])); }, {"a2"}, 10, 120},
      // b's answer is an error: its room goes to c4, which came before b5.
      {"b's answer failed", [&] { budget.Release(t[3], false); }, {"a2", "c4"}, 10, 120},
      {"a's second answer failed",
       [&] { budget.Release(t[1], false); },
       {"a2", "c4", "b5"},
       10,
       120},
      // A reply of no bytes holds nothing.
      {"c's answer empty",
       [&] { EXPECT_TRUE(budget.Hold(c, 0, nullptr, t[4])); },
       {"a2", "c4", "b5"},
       10,
       80},
      {"a's reply sent", [&] { budget.Release(t[0], true); }, {"a2", "c4", "b5"}, 0, 80},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    EXPECT_EQ(woken.names, s.woken);
    EXPECT_EQ(budget.Total().Unsent, s.unsent);
    EXPECT_EQ(budget.Total().Reserved, s.reserved);
  }
  EXPECT_EQ(budget.StateOf(t[2]), State::Reading);
  EXPECT_EQ(budget.StateOf(t[4]), State::Idle);
  EXPECT_EQ(budget.Total().Waiting, 0u);
  budget.Release(t[2], false);
  budget.Release(t[5], false);
  EXPECT_EQ(budget.Total().Reserved, 0u);
  EXPECT_EQ(budget.Of(a).Reading + budget.Of(b).Reading + budget.Of(c).Reading, 0u);

  // A connection and a listener that hold nothing have room for one answer, however large.
  ReplyBudget tiny({.PerConnection = 10, .PerListener = 10, .AnswerReserve = 40}, clock.Function(),
                   false);
  ReplyBudget::Ticket first, second, other;
  EXPECT_TRUE(tiny.Admit(a, nullptr, first));
  EXPECT_FALSE(tiny.Admit(a, nullptr, second));
  EXPECT_FALSE(tiny.Admit(b, nullptr, other));
}

// Only a connection that makes no progress loses its calls: its held replies, its answers in
// reading and its waiting calls, once it has taken no reply for the send limit. A connection that
// keeps taking replies keeps the others however long they wait.
TEST(ReplyBudgetTest, TheSendLimitCountsProgressNotAge) {
  TestClock clock;
  ReplyBudget budget({.PerConnection = 100,
                      .PerListener = 1000,
                      .AnswerReserve = 40,
                      .SendLimit = milliseconds(100),
                      .PayLimit = milliseconds(50)},
                     clock.Function(), false);
  std::deque<ReplyBudget::Ticket> draining(3), stalled(3);
  Wakes woken;
  for (auto& t : draining) {
    ASSERT_TRUE(budget.Hold(a, 30, nullptr, t));
  }
  ASSERT_TRUE(budget.Admit(b, nullptr, stalled[0]));
  ASSERT_TRUE(budget.Hold(b, 50, nullptr, stalled[0]));
  ASSERT_TRUE(budget.Admit(b, nullptr, stalled[1]));
  ASSERT_FALSE(budget.Admit(b, nullptr, stalled[2]));
  budget.Wait(b, nullptr, stalled[2], woken.Of("b2"));

  clock.At(60);
  budget.Release(draining[0], true);
  clock.At(99);
  budget.Sweep();
  EXPECT_EQ(budget.Total().Unsent, 110u);
  clock.At(100);
  budget.Sweep();
  const std::string why = "the caller has taken no reply on this connection for 100 ms";
  EXPECT_EQ(message(budget, stalled[0]), "8 reply not sent: " + why);
  EXPECT_EQ(message(budget, stalled[1]), "8 call ended: " + why);
  EXPECT_EQ(message(budget, stalled[2]), "8 call ended: " + why);
  EXPECT_EQ(woken.names, std::vector<std::string>{"b2"});
  EXPECT_EQ(budget.Total().Unsent, 60u);
  EXPECT_EQ(budget.Total().Reserved, 0u);
  EXPECT_EQ(budget.Of(b).Waiting, 0u);

  // An ended call stays ended: it holds nothing more, and its release changes nothing.
  EXPECT_FALSE(budget.Hold(b, 5, nullptr, stalled[0]));
  budget.Release(stalled[1], true);
  EXPECT_EQ(budget.StateOf(stalled[1]), State::Ended);
  EXPECT_EQ(budget.Of(b).Unsent, 0u);

  clock.At(150);
  budget.Release(draining[1], true);
  clock.At(249);
  budget.Sweep();
  EXPECT_EQ(budget.StateOf(draining[2]), State::Holding);
  clock.At(250);
  budget.Sweep();
  EXPECT_EQ(message(budget, draining[2]), "8 reply not sent: " + why);
  EXPECT_EQ(budget.Total().Unsent, 0u);
}

// Room for two answers in reading on a listener; a pay limit far below the send limit.
ReplyBounds payingBounds() {
  return {.PerConnection = 100,
          .PerListener = 150,
          .AnswerReserve = 60,
          .SendLimit = milliseconds(10000),
          .PayLimit = milliseconds(100)};
}

// While calls wait for the listener's room, the connections that have taken none of their replies
// for the pay limit pay, the one holding the most first, until the first waiting call fits, and
// no more. A connection that has taken replies never pays, however long it pauses (the send limit
// ends it), nor does one that holds no reply.
TEST(ReplyBudgetTest, TheStalledPayTheMostFirstUntilTheFirstWaitingCallFits) {
  TestClock clock;
  ReplyBudget budget(payingBounds(), clock.Function(), false);
  ReplyBudget::Ticket fromA, fromC, fromB, progress, waitingD, waitingE;
  Wakes woken;
  ASSERT_TRUE(budget.Hold(a, 30, nullptr, fromA));
  ASSERT_TRUE(budget.Hold(c, 35, nullptr, fromC));
  ASSERT_TRUE(budget.Hold(b, 40, nullptr, fromB));
  ASSERT_FALSE(budget.Admit(d, nullptr, waitingD));
  budget.Wait(d, nullptr, waitingD, woken.Of("d"));
  budget.Wait(e, nullptr, waitingE, woken.Of("e"));

  clock.At(99);
  budget.Sweep();
  EXPECT_TRUE(woken.names.empty());
  // b takes a reply: it is draining.
  clock.At(100);
  ASSERT_TRUE(budget.Hold(b, 10, nullptr, progress));
  budget.Release(progress, true);

  // c holds the most of those that take nothing; what it holds makes room for d.
  clock.At(150);
  budget.Sweep();
  EXPECT_EQ(message(budget, fromC),
            "8 reply not sent: the listener holds 105 bytes of replies for its callers (limit "
            "150), and this connection has taken none of its 35 bytes for 150 ms");
  EXPECT_EQ(woken.names, std::vector<std::string>{"d"});
  EXPECT_EQ(budget.StateOf(waitingD), State::Reading);
  // a alone would not make room for e, and b has taken a reply: they keep theirs, d never pays.
  EXPECT_EQ(budget.StateOf(fromA), State::Holding);
  EXPECT_EQ(budget.StateOf(fromB), State::Holding);
  EXPECT_EQ(budget.StateOf(waitingE), State::Waiting);

  // The send limit ends a, then b, and e has its turn.
  clock.At(10000);
  budget.Sweep();
  EXPECT_EQ(message(budget, fromA),
            "8 reply not sent: the caller has taken no reply on this connection for 10000 ms");
  EXPECT_EQ(budget.StateOf(waitingE), State::Waiting);
  clock.At(10100);
  budget.Sweep();
  EXPECT_EQ(budget.StateOf(fromB), State::Ended);
  EXPECT_EQ(budget.StateOf(waitingE), State::Reading);
  EXPECT_EQ(budget.StateOf(waitingD), State::Reading);
  EXPECT_EQ(woken.names, (std::vector<std::string>{"d", "e"}));
}

// A connection that takes nothing pays only when it is such connections that fill the listener:
// here the room is held by answers in reading, so its reply stays, and the waiting call has its
// turn once one of those answers has come.
TEST(ReplyBudgetTest, NoCallEndsWhenPayingWouldNotMakeRoom) {
  TestClock clock;
  ReplyBudget budget(payingBounds(), clock.Function(), false);
  ReplyBudget::Ticket readingD, readingE, small, waiting;
  Wakes woken;
  ASSERT_TRUE(budget.Admit(d, nullptr, readingD));
  ASSERT_TRUE(budget.Admit(e, nullptr, readingE));
  ASSERT_TRUE(budget.Hold(a, 10, nullptr, small));
  budget.Wait(b, nullptr, waiting, woken.Of("b"));
  clock.At(1000);
  budget.Sweep();
  EXPECT_EQ(budget.StateOf(small), State::Holding);
  EXPECT_EQ(budget.StateOf(waiting), State::Waiting);
  budget.Release(readingE, false);
  EXPECT_EQ(woken.names, std::vector<std::string>{"b"});
  EXPECT_EQ(budget.StateOf(small), State::Holding);
}

// What each peer has taken, as a test sets it; peers not set are unknown.
struct TestTaken {
  std::shared_ptr<std::map<std::string, uint64_t>> bytes =
      std::make_shared<std::map<std::string, uint64_t>>();
  TakenBytes Function() const {
    return [bytes = bytes](const std::string& peer) -> std::optional<uint64_t> {
      auto it = bytes->find(peer);
      return it == bytes->end() ? std::nullopt : std::optional<uint64_t>(it->second);
    };
  }
};

// A connection whose peer keeps taking bytes makes progress though none of its replies is sent
// whole: it keeps them past the send limit, and never pays while others wait for the listener's
// room, however much it holds. One whose peer takes less than the progress bytes between looks
// is stalled, and so is one whose bytes are unknown and that sends no reply whole.
TEST(ReplyBudgetTest, ProgressCountsTheBytesThatPeersTake) {
  TestClock clock;
  TestTaken taken;
  ReplyBounds bounds = payingBounds();
  bounds.SendLimit = milliseconds(1000);
  bounds.ProgressBytes = 100;
  ReplyBudget budget(bounds, clock.Function(), false, taken.Function());
  ReplyBudget::Ticket draining, trickling, unknown, waiting;
  Wakes woken;
  (*taken.bytes)[a] = 1000;
  (*taken.bytes)[b] = 1000;
  ASSERT_TRUE(budget.Hold(a, 50, nullptr, draining));  // the most
  ASSERT_TRUE(budget.Hold(b, 40, nullptr, trickling));
  ASSERT_TRUE(budget.Hold(c, 30, nullptr, unknown));
  budget.Wait(d, nullptr, waiting, woken.Of("d"));
  budget.Sweep();  // the first look at a and b: no progress yet

  for (int ms = 100; ms <= 900; ms += 100) {
    clock.At(ms);
    (*taken.bytes)[a] += 100;
    (*taken.bytes)[b] += 99;
    budget.Sweep();
  }
  // The pay limit has passed for all three: b pays, as the most of those that make no progress,
  // and that makes room for d; a, which holds more, does not.
  EXPECT_EQ(budget.StateOf(draining), State::Holding);
  EXPECT_EQ(budget.StateOf(trickling), State::Ended);
  EXPECT_EQ(budget.StateOf(unknown), State::Holding);
  EXPECT_EQ(woken.names, std::vector<std::string>{"d"});
  budget.Release(waiting, false);

  // Past the send limit, a keeps its reply while it takes bytes, and loses it once it stops; c,
  // whose bytes are unknown, loses its own at the limit.
  for (int ms = 1000; ms <= 3000; ms += 100) {
    clock.At(ms);
    (*taken.bytes)[a] += 100;
    budget.Sweep();
    if (ms == 1000) {
      EXPECT_EQ(message(budget, unknown),
                "8 reply not sent: the caller has taken no reply on this connection for 1000 ms");
    }
  }
  EXPECT_EQ(budget.StateOf(draining), State::Holding);
  clock.At(3999);
  budget.Sweep();
  EXPECT_EQ(budget.StateOf(draining), State::Holding);
  clock.At(4000);
  budget.Sweep();
  EXPECT_EQ(message(budget, draining),
            "8 reply not sent: the caller has taken no reply on this connection for 1000 ms");
  EXPECT_EQ(budget.Total().Unsent, 0u);
}

TEST(ReplyBudgetTest, WithdrawingAndClosing) {
  TestClock clock;
  ReplyBudget budget({.PerConnection = 100, .PerListener = 100, .AnswerReserve = 60},
                     clock.Function(), false);
  ReplyBudget::Ticket held, withdrawn, woken1, ended, later;
  Wakes woken;
  ASSERT_TRUE(budget.Hold(a, 50, nullptr, held));
  budget.Wait(a, nullptr, withdrawn, woken.Of("withdrawn"));
  budget.Wait(b, nullptr, woken1, woken.Of("woken"));
  // The deadline of the first waiting call passes: it waits no more and is not woken.
  EXPECT_EQ(budget.StopWaiting(withdrawn), State::Idle);
  budget.Release(held, true);
  EXPECT_EQ(woken.names, std::vector<std::string>{"woken"});
  EXPECT_EQ(budget.StopWaiting(woken1), State::Reading);

  // Closing ends the waiting calls and every later one.
  budget.Wait(c, nullptr, ended, woken.Of("ended"));
  budget.Close();
  EXPECT_EQ(message(budget, ended), "14 call ended: the server is stopping");
  budget.Wait(d, nullptr, later, woken.Of("later"));
  EXPECT_EQ(message(budget, later), "14 call ended: the server is stopping");
  EXPECT_EQ(woken.names, (std::vector<std::string>{"woken", "ended", "later"}));
  ReplyBudget::Ticket refused;
  EXPECT_FALSE(budget.Admit(e, nullptr, refused));
}

TEST(ReplyBudgetTest, AHoldThatThrowsChangesNothing) {
  TestClock clock;
  ReplyBudget budget({.PerConnection = 100, .PerListener = 150, .AnswerReserve = 40},
                     clock.Function(), false);
  ReplyBudget::Ticket reading, idle;
  ASSERT_TRUE(budget.Admit(a, nullptr, reading));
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
  return u.Unsent == 0 && u.Reserved == 0 && u.Reading == 0 && u.Waiting == 0;
}

constexpr size_t kReply = 300 << 10;

// Three replies' room per connection; answers are counted at their own size while in reading.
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
                           .PayLimit = milliseconds(200)};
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
        reader.Open(id, 2048);  // about three seconds for a whole reply
      }
    }
    ASSERT_LT(std::chrono::steady_clock::now() - started, 3 * kWait);
  }
  ForgetPeerSocket(serverSocket);
  for (int32_t id : calls) {
    EXPECT_EQ(reader.Of(id).Code, 0) << reader.Of(id).Message;
  }
  EXPECT_GT(std::chrono::steady_clock::now() - started, 4 * bounds.SendLimit);
  EXPECT_TRUE(eventually([&] { return zero(*budget); }));
}

// A caller that takes nothing holds its bound, its further calls wait (their answers stay
// upstream), and callers on other connections are served meanwhile. At the send limit its held
// replies and waiting calls end, counted by the status the caller got.
TEST(ServerReplyBoundTest, ACallerThatTakesNothingHoldsItsBoundUntilTheLimit) {
  ReplyBounds bounds = threeReplies();
  bounds.SendLimit = milliseconds(1000);
  auto budget = std::make_shared<ReplyBudget>(bounds);
  testing::EchoGateway gateway({RequestMetrics()}, {}, nullptr, budget);
  const testing::Counts before =
      testing::CountsOf("unary", "gatewaytest.Echo", "Say", "ResourceExhausted");
  testing::UnreadCaller stalled(gateway.Port());
  std::vector<int32_t> calls;
  for (int i = 0; i < 6; ++i) {
    calls.push_back(stalled.Call(kSay, echoed(kReply)));
  }
  ASSERT_TRUE(eventually([&] {
    return budget->Total().Unsent == 3 * kReply && budget->Total().Waiting == 3;
  })) << budget->Total().Unsent
      << " " << budget->Total().Waiting;
  EXPECT_EQ(gateway.Peer().Calls().size(), 6u);  // every call was forwarded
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
  EXPECT_EQ(notSent, 3);
  EXPECT_EQ(ended, 3);
  EXPECT_TRUE(eventually([&] { return zero(*budget); }));
  // The held replies were counted OK by After, and end ResourceExhausted.
  std::vector<std::string> seen = gateway.Links().TakeEnded(7);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), kSay + " 8 reply not sent" + why), 3);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), kSay + " 8 call ended" + why), 3);
  const testing::Counts after =
      testing::CountsAfter("unary", "gatewaytest.Echo", "Say", "ResourceExhausted", before, 6);
  EXPECT_EQ(after.Handled - before.Handled, 6);
}

// A call waiting for room that its caller gives up leaves the queue at once, whether its caller
// cancels it or its deadline passes, and is counted as its caller saw it end; the replies held
// for others stay.
TEST(ServerReplyBoundTest, AWaitingCallThatItsCallerGivesUpLeavesAtOnce) {
  ReplyBounds bounds = threeReplies();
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
  ASSERT_TRUE(eventually([&] { return budget->Total().Unsent == 5 * kReply; }));
  gateway.Links().TakeEnded(0, milliseconds(0));
  const testing::Counts cancelledBefore =
      testing::CountsOf("unary", "gatewaytest.Echo", "Say", "Canceled");
  const testing::Counts expiredBefore =
      testing::CountsOf("unary", "gatewaytest.Echo", "Say", "DeadlineExceeded");

  testing::UnreadCaller waiter(gateway.Port());
  const int32_t cancelled = waiter.Call(kSay, echoed(kReply));
  ASSERT_TRUE(eventually([&] { return budget->Total().Waiting == 1; }));
  waiter.Cancel(cancelled);
  EXPECT_TRUE(eventually([&] { return budget->Total().Waiting == 0; }, milliseconds(2000)));

  const auto started = std::chrono::steady_clock::now();
  auto expired = testing::CallRaw(gateway.NewChannel(), kSay, echoed(kReply), milliseconds(500));
  EXPECT_EQ(expired.Status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(eventually([&] { return budget->Total().Waiting == 0; }, milliseconds(2000)));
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
  EXPECT_EQ(budget->Total().Unsent, 5 * kReply);
}

// With the listener full of replies that nobody takes, a reading caller on another connection
// waits only until the connections that have taken nothing for the pay limit pay, the one
// holding the most first; the other keeps its replies.
TEST(ServerReplyBoundTest, TheStalledPayForAReaderTheMostFirst) {
  ReplyBounds bounds = threeReplies();
  bounds.SendLimit = milliseconds(20000);
  auto budget = std::make_shared<ReplyBudget>(bounds);
  testing::EchoGateway gateway({}, {}, nullptr, budget);
  testing::UnreadCaller most(gateway.Port());
  testing::UnreadCaller less(gateway.Port());
  std::vector<int32_t> mostCalls, lessCalls;
  for (int i = 0; i < 3; ++i) {
    mostCalls.push_back(most.Call(kSay, echoed(kReply)));
  }
  for (int i = 0; i < 2; ++i) {
    lessCalls.push_back(less.Call(kSay, echoed(kReply)));
  }
  ASSERT_TRUE(eventually([&] { return budget->Total().Unsent == 5 * kReply; }));

  auto normal = testing::CallRaw(gateway.NewChannel(), kSay, echoed(kReply));
  EXPECT_TRUE(normal.Status.ok()) << normal.Status.error_message();
  EXPECT_EQ(normal.Bytes.size(), kReply);
  const std::regex paid(
      "reply not sent: the listener holds \\d+ bytes of replies for its callers \\(limit " +
      std::to_string(bounds.PerListener) + "\\), and this connection has taken none of its " +
      std::to_string(3 * kReply) + " bytes for \\d+ ms");
  for (int32_t id : mostCalls) {
    ASSERT_TRUE(most.WaitStatus(id, kWait));
    EXPECT_EQ(most.Of(id).Code, grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_TRUE(std::regex_match(most.Of(id).Message, paid)) << most.Of(id).Message;
  }
  for (int32_t id : lessCalls) {
    EXPECT_FALSE(less.Of(id).Code.has_value());
  }
  EXPECT_TRUE(eventually([&] { return budget->Total().Unsent == 2 * kReply; }))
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
    int calls;  // the first three hold replies, the others wait
    std::function<void(testing::UnreadCaller&, int32_t)> end;
    std::string ended;  // how the chain saw the first call end
  };
  const Case cases[] = {
      {"cancelled call", kSay, echoed(kReply), 1,
       [](testing::UnreadCaller& c, int32_t id) { c.Cancel(id); }, kSay + " 0 "},
      {"peer gone", kSay, echoed(kReply), 1, [](testing::UnreadCaller& c, int32_t) { c.Close(); },
       kSay + " 0 "},
      {"peer gone with calls waiting", kSay, echoed(kReply), 5,
       [](testing::UnreadCaller& c, int32_t) { c.Close(); }, kSay + " 0 "},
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
               budget->Total().Waiting == static_cast<size_t>(std::max(0, c.calls - 3));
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
