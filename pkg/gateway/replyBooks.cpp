// The reply budget's books: which list each ticket is on, what each connection and the listener
// count, and the figures that the policy reads.

#include <algorithm>

#include "pkg/gateway/replyBudget.h"

namespace dmzproxy::gateway {

// Finds the peer's entry or creates it. The key is copied into the entry because eraseIfDone looks
// the entry up again by c.peer.
ReplyBudget::Connection& ReplyBudget::connectionOf(const std::string& peer) {
  auto [it, inserted] = connections.try_emplace(peer);
  if (inserted) {
    it->second.peer = peer;
  }
  return it->second;
}

// A connection that has lost its calls or made progress is kept, empty, until the sweep that sees
// its send limit pass: until then its new calls know it.
void ReplyBudget::eraseIfDone(Connection& c) {
  // c may be destroyed here, so callers must not touch it afterwards unless something still keeps
  // it.
  if (c.Empty() && !c.paid && c.progressNs == INT64_MIN) {
    connections.erase(connections.find(c.peer));
  }
}

// Takes the larger of two measures, not their sum: with net 900 against refNet 500, and whole 700
// against refWhole 600, the result is 400. While net is not known, whole alone decides. A negative
// difference becomes 0 before the cast, which would otherwise wrap it to a huge size.
size_t ReplyBudget::takenOf(const Connection& c) const {
  const int64_t net = c.known ? c.net - c.refNet : 0;
  return std::max(static_cast<size_t>(std::max<int64_t>(0, net)),
                  static_cast<size_t>(c.whole - c.refWhole));
}

policy::Connection ReplyBudget::figuresOf(const Connection& c) const {
  policy::Connection f;
  f.Unsent = c.unsent;
  f.Reserved = c.reserved;
  f.Reading = c.reading.size;
  f.Opened = c.opened.size + c.waiting.size;
  f.Waiting = c.waiting.size;
  f.Queued = c.queuedCalls;
  f.Taken = takenOf(c);
  // Until a first answer is noted, the full reserve stands in for its size. After that the largest
  // noted size counts, and an empty answer counts as 1.
  f.AnswerBytes = c.answered ? std::max<size_t>(1, c.answerBytes) : bounds.AnswerReserve;
  f.SinceNs = c.sinceNs;
  f.ProgressNs = c.progressNs;
  f.Paid = c.paid;
  f.Abandoned = c.abandoned;
  f.Gone = c.gone;  // figuresFor counts those of one upstream
  return f;
}

policy::Listener ReplyBudget::listenerFigures(const Connection* c, const Upstream* upstream) const {
  policy::Listener l;
  l.Unsent = unsent;
  l.Reserved = reserved;
  l.InFlight = inFlight;
  l.Live = live;
  if (upstream != nullptr) {
    l.UpstreamInFlight = upstream->owedInFlight;
  }
  l.Queued = queued;
  l.QueuedBytes = queuedBytes;
  l.Active = active;
  const bool waits = c != nullptr && waitingRing.Has(*c);
  // The connection asked about does not count as another: if it is alone on the ring, 1 > 1 is
  // false.
  l.OthersWait = waitingRing.size > (waits ? 1 : 0);
  l.UnpaidOthersWait = unpaidWaiting > (waits && !c->paid ? 1 : 0);
  // The time last stored by Admit, Wait, Hold or Release, not a fresh clock reading.
  l.NowNs = lastNowNs;
  return l;
}

bool ReplyBudget::mayRead(const Connection& c) const {
  const policy::Listener l = listenerFigures(&c);
  const policy::Connection f = figuresOf(c);
  return policy::ListenerRoom(l, bounds, policy::RankOf(f, l, bounds)) &&
         policy::OwnRoom(f, l, bounds);
}

// unpaidWaiting counts the unpaid connections on waitingRing, so the flag must change through
// here; set directly, it would make refreshRings later subtract the wrong amount.
void ReplyBudget::setPaid(Connection& c, bool paid) {
  if (c.paid == paid) {
    return;
  }
  if (waitingRing.Has(c)) {
    unpaidWaiting += paid ? -1 : 1;
  }
  c.paid = paid;
}

// Expects a ticket that is on no list, with its upstream set and, for Queued, Reading and Holding,
// its bytes too, since those are added to the totals.
void ReplyBudget::listIn(Connection& c, Ticket& t, State state) {
  Lane* lane = nullptr;
  if (state == State::Queued) {
    // What may allocate, first: should it throw, nothing has changed.
    lane = &c.lanes.try_emplace(t.upstream).first->second;
    mostCalls.Reserve(queuedRing.size + 1);
    mostBytes.Reserve(queuedRing.size + 1);
  }
  // Tested before the ticket joins a list. Moving a ticket by unlist and then listIn may lower
  // active and raise it again, which leaves it unchanged.
  if (c.Empty()) {
    ++active;
  }
  t.connection = &c;
  t.state = state;
  switch (state) {
    case State::Queued:
      // Numbers grow, so a lane's head is its oldest call and its tail its newest; nextToStart and
      // newestQueued compare lanes by them.
      t.seq = ++queueSeq;
      lane->queued.PushBack(&t);
      ++c.queuedCalls;
      c.queuedBytes += t.bytes;
      queuedBytes += t.bytes;
      ++queued;
      ++t.upstream->queued;
      mostCalls.Update(&c);
      mostBytes.Update(&c);
      return;
    case State::Opened:
      c.opened.PushBack(&t);
      countLive(t, true);
      // unlist leaves the inFlight flag set, so a move between Opened, Waiting and Reading is not
      // counted twice.
      countInFlight(t, true);
      countOwed(t, c.owes);
      return;
    case State::Waiting:
      c.waiting.PushBack(&t);
      countLive(t, true);
      countInFlight(t, true);
      countOwed(t, c.owes);
      return;
    case State::Reading:
      c.reading.PushBack(&t);
      c.reserved += t.bytes;
      reserved += t.bytes;
      countLive(t, true);
      countInFlight(t, true);
      countOwed(t, c.owes);
      return;
    case State::Holding:
      countInFlight(t, false);  // its upstream call is over
      countOwed(t, false);
      c.held.PushBack(&t);
      c.unsent += t.bytes;
      unsent += t.bytes;
      return;
    case State::Idle:
    case State::Ended:
    case State::Gone:
      return;
  }
}

// Takes the ticket off its list and undoes that list's counts, but leaves state, connection,
// inFlight and owed for the caller to settle. It also zeroes bytes, so a new size must be set
// after this call.
void ReplyBudget::unlist(Ticket& t) {
  if (t.state == State::Idle || t.state == State::Ended || t.state == State::Gone) {
    return;  // on no list, and maybe of no connection
  }
  Connection& c = *t.connection;
  switch (t.state) {
    case State::Queued: {
      auto lane = c.lanes.find(t.upstream);
      lane->second.queued.Remove(&t);
      // An empty lane must not stay: nextToStart and newestQueued dereference a lane's head or
      // tail without a null check.
      if (lane->second.queued.Empty()) {
        c.lanes.erase(lane);
      }
      --c.queuedCalls;
      c.queuedBytes -= t.bytes;
      queuedBytes -= t.bytes;
      --queued;
      --t.upstream->queued;
      if (c.queuedCalls == 0) {
        mostCalls.Remove(&c);
        mostBytes.Remove(&c);
      } else {
        mostCalls.Update(&c);
        mostBytes.Update(&c);
      }
      break;
    }
    case State::Opened:
      c.opened.Remove(&t);
      countLive(t, false);
      break;
    case State::Waiting:
      c.waiting.Remove(&t);
      countLive(t, false);
      break;
    case State::Reading:
      c.reading.Remove(&t);
      c.reserved -= t.bytes;
      reserved -= t.bytes;
      countLive(t, false);
      break;
    case State::Holding:
      c.held.Remove(&t);
      c.unsent -= t.bytes;
      unsent -= t.bytes;
      break;
    case State::Idle:
    case State::Ended:
    case State::Gone:
      break;
  }
  t.bytes = 0;
  if (c.Empty()) {
    --active;
  }
}

void ReplyBudget::refreshRings(Connection& c) {
  // True only when ring membership disagrees with the waiting list. A connection already on the
  // ring thus keeps its turn, and unpaidWaiting changes once per joining or leaving.
  if (c.waiting.Empty() != !waitingRing.Has(c)) {
    if (c.waiting.Empty()) {
      waitingRing.Remove(&c);
      unpaidWaiting -= c.paid ? 0 : 1;
    } else {
      waitingRing.Add(&c);
      unpaidWaiting += c.paid ? 0 : 1;
    }
  }
  if (c.queuedCalls == 0) {
    queuedRing.Remove(&c);
  } else {
    queuedRing.Add(&c);
  }
  const policy::Connection flying{.Reading = c.reading.size,
                                  .Opened = c.opened.size + c.waiting.size};
  if (c.queuedCalls > 0 && policy::FewInFlight(flying, bounds)) {
    fewRing.Add(&c);
  } else {
    fewRing.Remove(&c);
  }
  // Comes last because the figures it reads depend on waitingRing and unpaidWaiting, settled
  // above.
  refreshOwes(c);
}

void ReplyBudget::refreshOwes(Connection& c) {
  const bool owes = policy::Owes(figuresOf(c), listenerFigures(&c), bounds);
  if (owes == c.owes) {
    return;
  }
  c.owes = owes;
  // Queued and held tickets are left out: listIn applies c.owes when a call opens and clears the
  // mark when its answer is held.
  for (List* list : {&c.opened, &c.waiting, &c.reading}) {
    for (Ticket* t = list->head; t != nullptr; t = t->next) {
      countOwed(*t, owes);
    }
  }
}

// The flag on the ticket makes repeated calls harmless. owedInFlight counts tickets with both
// flags set, so inFlight and owed may change in either order.
void ReplyBudget::countInFlight(Ticket& t, bool flying) {
  if (t.inFlight != flying) {
    t.inFlight = flying;
    flying ? ++inFlight : --inFlight;
    flying ? ++t.upstream->inFlight : --t.upstream->inFlight;
    if (t.owed) {
      flying ? ++t.upstream->owedInFlight : --t.upstream->owedInFlight;
    }
  }
}

bool ReplyBudget::countGone(Connection& c, Ticket& t, bool gone) noexcept {
  if (gone) {
    const bool wasEmpty = c.Empty();
    try {
      // The one step that may allocate comes before the counts, so a false return means that
      // nothing was counted.
      ++c.goneAt[t.upstream];
    } catch (...) {
      return false;
    }
    ++c.gone;
    ++t.upstream->gone;
    if (wasEmpty) {
      ++active;
    }
    return true;
  }
  --c.gone;
  --t.upstream->gone;
  // Erased at zero; figuresFor reads a missing entry as no gone calls.
  if (auto it = c.goneAt.find(t.upstream); --it->second == 0) {
    c.goneAt.erase(it);
  }
  if (c.Empty()) {
    --active;
  }
  return true;
}

// Unlike countInFlight, this has no flag to guard it, so each listing must be matched by one
// unlisting.
void ReplyBudget::countLive(Ticket& t, bool counted) {
  counted ? ++live : --live;
  counted ? ++t.upstream->live : --t.upstream->live;
}

void ReplyBudget::countOwed(Ticket& t, bool owed) {
  if (t.owed == owed) {
    return;
  }
  t.owed = owed;
  if (t.inFlight) {
    owed ? ++t.upstream->owedInFlight : --t.upstream->owedInFlight;
  }
}

// Drops the wake without running it. The connection may be erased at the end, unless, as in Leave,
// a gone call was counted first.
void ReplyBudget::leave(Ticket& t) {
  Connection& c = *t.connection;
  unlist(t);
  countInFlight(t, false);
  countOwed(t, false);
  t.state = State::Idle;
  t.connection = nullptr;
  t.wake = nullptr;
  refreshRings(c);
  eraseIfDone(c);
}

void ReplyBudget::reserve(Connection& c, Ticket& t) {
  // Set before listIn, which adds it to the reserved totals; Measured later gives back what the
  // answer does not need.
  t.bytes = bounds.AnswerReserve;
  listIn(c, t, State::Reading);
}

// The wake moves out under the lock, so that a ticket is woken once however many steps end it.
void ReplyBudget::wakeUp(Ticket& t, Aftermath& after) noexcept {
  if (!t.wake) {
    return;
  }
  // Only linked here, through the ticket itself, so nothing is allocated. Callers declare their
  // Aftermath before the lock guard, so its destructor runs the wakes after the lock is released.
  t.waking = std::move(t.wake);
  t.wake = nullptr;
  t.wokenNext = nullptr;
  *after.wokenTail = &t;
  after.wokenTail = &t.wokenNext;
}

ReplyBudget::Usage ReplyBudget::Of(const std::string& peer) const {
  std::lock_guard<std::mutex> hold(lock);
  auto it = connections.find(peer);
  if (it == connections.end()) {
    return {};
  }
  const Connection& c = it->second;
  return {c.unsent,       c.reserved,   c.reading.size, c.opened.size + c.waiting.size,
          c.waiting.size, c.queuedCalls};
}

ReplyBudget::Usage ReplyBudget::Total() const {
  std::lock_guard<std::mutex> hold(lock);
  Usage u{unsent, reserved, 0, 0, 0, queued};
  for (const auto& [peer, c] : connections) {
    u.Reading += c.reading.size;
    // Opened includes the waiting calls: 2 opened and 3 waiting give Opened 5 and Waiting 3, so
    // the two must not be added.
    u.Opened += c.opened.size + c.waiting.size;
    u.Waiting += c.waiting.size;
  }
  return u;
}

}  // namespace dmzproxy::gateway
