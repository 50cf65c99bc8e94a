#include "pkg/gateway/replyBudget.h"

#include <algorithm>

#include <fmt/format.h>
#include <grpc/grpc.h>

#include "pkg/gateway/replyBudgetSteps.h"

namespace dmzproxy::gateway {

using namespace replysteps;

ReplyBudget::ReplyBudget(ReplyBounds bounds, std::function<int64_t()> nowNs)
    : bounds(bounds), nowNs(nowNs ? std::move(nowNs) : std::function<int64_t()>(steadyNanos)) {}

ReplyBudget::Ticket::~Ticket() {
  if (owner != nullptr) {
    owner->Release(*this, false);
  }
}

ReplyBudget::Aftermath::~Aftermath() {
  for (auto& [call, status] : cancels) {
    // Sends the caller this status and drops the reply that gRPC holds for it; the serving
    // call, seeing its end, ends its upstream call.
    grpc_call_cancel_with_status(call, static_cast<grpc_status_code>(status->error_code()),
                                 status->error_message().c_str(), nullptr);
    grpc_call_unref(call);
  }
  for (Ticket* t = std::exchange(woken, nullptr); t != nullptr;) {
    // The ticket's owner may be gone once its wake has run.
    Ticket* next = std::exchange(t->wokenNext, nullptr);
    std::function<void()> wake = std::move(t->waking);
    t->waking = nullptr;
    try {
      wake();
    } catch (...) {
      // A waker only posts to its call's queue, which does not fail short of the process.
    }
    t = next;
  }
}

void ReplyBudget::pump(Aftermath& after) {
  if (!closed) {
    admitWaiting(after);
    startQueued(after);
  }
}

// Reads, while the listener has room: each connection in turn that has room of its own. A pass
// looks at so many connections at most, so that a step costs little however many wait;
// those it does not reach keep their places for the next.
void ReplyBudget::admitWaiting(Aftermath& after) {
  for (size_t tried = 0; tried < std::min(waitingRing.size, kTurnsPerPass);) {
    if (!policy::ListenerRoom(listenerFigures(nullptr), bounds)) {
      return;
    }
    Connection& c = *waitingRing.head;
    if (!mayRead(c)) {
      waitingRing.Rotate();
      ++tried;
      continue;
    }
    Ticket& t = *c.waiting.head;
    unlist(t);
    reserve(c, t);
    waitingRing.Rotate();
    refreshRings(c);
    wakeUp(t, after);
    tried = 0;
  }
}

ReplyBudget::Ticket* ReplyBudget::nextToStart(const Connection& c, bool placeTaken) const {
  const policy::Connection f = figuresOf(c);
  Ticket* next = nullptr;
  for (const auto& [upstream, lane] : c.lanes) {
    Ticket* t = lane.queued.head;
    policy::Listener l = listenerFigures(&c, upstream);
    if (placeTaken) {
      l.InFlight = 0;
    }
    switch (policy::HeldBy(f, l, bounds)) {
      case policy::Held::No:
        if (next == nullptr || t->seq < next->seq) {
          next = t;
        }
        break;
      case policy::Held::ByUpstream:
        break;  // ahead of none of the calls to other upstreams
      case policy::Held::ByListener:
        return nullptr;  // every call of `c` alike
    }
  }
  return next;
}

policy::Connection ReplyBudget::figuresFor(const Connection& c, const Upstream& u, const Ticket* t,
                                           bool placeTaken) const {
  policy::Connection f = figuresOf(c);
  const auto gone = c.goneAt.find(&u);
  f.Gone = gone == c.goneAt.end() ? 0 : gone->second;
  if (t == nullptr) {
    f.Behind = c.lanes.contains(&u) || nextToStart(c, placeTaken) != nullptr;
  } else {
    const Ticket* next = nextToStart(c, placeTaken);
    f.Behind = c.lanes.at(&u).queued.head != t || (next != nullptr && next->seq < t->seq);
  }
  return f;
}

policy::Start ReplyBudget::startOf(const Connection& c, const Upstream& u, const Ticket* t,
                                   size_t requestBytes) const {
  return policy::StartOf(figuresFor(c, u, t, false), listenerFigures(&c, &u), requestBytes, bounds);
}

ReplyBudget::Ticket* ReplyBudget::newestQueued(const Connection& c) const {
  Ticket* newest = nullptr;
  for (const auto& [upstream, lane] : c.lanes) {
    if (newest == nullptr || lane.queued.tail->seq > newest->seq) {
      newest = lane.queued.tail;
    }
  }
  return newest;
}

void ReplyBudget::startNow(Connection& c, Ticket& t, Aftermath& after) {
  unlist(t);
  listIn(c, t, State::Opened);
  refreshRings(c);
  wakeUp(t, after);
}

// Queued calls, as the start rule lets them: each connection in turn. Past the listener's bound on
// calls in flight only connections with few calls in flight may start one, so that a pass there
// looks at those alone.
void ReplyBudget::startQueued(Aftermath& after) {
  for (size_t tried = 0;;) {
    if (!policy::ListenerStarts(listenerFigures(nullptr), bounds)) {
      return;
    }
    const bool past = inFlight >= bounds.InFlightPerListener;
    if (tried >= std::min(past ? fewRing.size : queuedRing.size, kTurnsPerPass)) {
      return;
    }
    Connection& c = past ? *fewRing.head : *queuedRing.head;
    Ticket* next = nextToStart(c, false);
    past ? fewRing.Rotate() : queuedRing.Rotate();
    if (next == nullptr) {
      ++tried;
      continue;
    }
    startNow(c, *next, after);
    tried = 0;
  }
}

void ReplyBudget::startOwn(Connection& c, Aftermath& after) {
  while (Ticket* next = c.queuedCalls > 0 ? nextToStart(c, false) : nullptr) {
    startNow(c, *next, after);
  }
}

void ReplyBudget::end(Connection& c, Ticket& t, const std::shared_ptr<const grpc::Status>& status,
                      bool cancel, Aftermath& after) noexcept {
  unlist(t);
  t.state = State::Ended;
  t.ended = status;
  t.connection = nullptr;
  if (cancel && t.call != nullptr) {
    grpc_call_ref(t.call);  // the capacity is reserved: this cannot throw
    after.cancels.emplace_back(t.call, status);
  }
  wakeUp(t, after);
  refreshRings(c);
}

// Its place stays counted until its upstream call has ended: the listener's calls in flight pass
// their bound by the calls so ended at most, each one of a connection that then keeps one call
// open at a time.
bool ReplyBudget::takePlace(Connection& c, const Upstream& upstream, const Ticket* t,
                            Aftermath& after) {
  if (inFlight < bounds.InFlightPerListener) {
    return false;
  }
  // Of those next in turn, the one with the most waiting answers of those that may pay.
  const policy::Connection figures = figuresFor(c, upstream, t, true);
  const policy::Listener l = listenerFigures(&c, &upstream);
  Connection* most = waitingRing.MostOf(kTurnsPerPass, [&](const Connection& x) -> size_t {
    return &x != &c && policy::TakesPlaceOf(figures, figuresOf(x), l, bounds) ? x.waiting.size : 0;
  });
  if (most == nullptr || most == &c ||
      !policy::TakesPlaceOf(figures, figuresOf(*most), l, bounds)) {
    return false;
  }
  auto why = exhausted(fmt::format(
      "call ended: {} calls are in flight on this listener (limit {}), and {} answers wait for "
      "this connection to read them",
      inFlight, bounds.InFlightPerListener, most->waiting.size));
  most->abandoned = true;
  end(*most, *most->waiting.tail, why, false, after);
  return true;
}

bool ReplyBudget::Open(const std::string& peer, grpc_call* call, Ticket& ticket,
                       const void* upstream) {
  std::lock_guard<std::mutex> hold(lock);
  if (closed) {
    return false;
  }
  Connection& c = connectionOf(peer);
  Upstream& u = upstreams[upstream];
  if (startOf(c, u, nullptr, 0) != policy::Start::Now) {
    eraseIfDone(c);
    return false;
  }
  ticket.upstream = &u;
  ticket.owner = this;
  ticket.call = call;
  listIn(c, ticket, State::Opened);
  return true;
}

std::string ReplyBudget::refusal(const Connection& c) const {
  if (queued + 1 > bounds.QueuedPerListener) {
    return fmt::format(
        "call refused: {} calls wait to start on this listener (limit {}), {} of them on this "
        "connection",
        queued, bounds.QueuedPerListener, c.queuedCalls);
  }
  return fmt::format(
      "call refused: the calls waiting to start on this listener hold {} bytes of requests "
      "(limit {}), {} of them on this connection",
      queuedBytes, bounds.QueuedBytesPerListener, c.queuedBytes);
}

void ReplyBudget::Queue(const std::string& peer, grpc_call* call, size_t requestBytes,
                        Ticket& ticket, std::function<void()> wake, const void* upstream) {
  Aftermath after;
  std::lock_guard<std::mutex> hold(lock);
  Connection& c = connectionOf(peer);
  ticket.owner = this;
  ticket.call = call;
  ticket.wake = std::move(wake);
  ticket.upstream = &upstreams[upstream];
  auto startNew = [&] { return startOf(c, *ticket.upstream, nullptr, requestBytes); };
  if (closed) {
    ticket.ended = stopping();
    ticket.state = State::Ended;
    wakeUp(ticket, after);
    eraseIfDone(c);
    return;
  }
  policy::Start start = startNew();
  if (start != policy::Start::Now && takePlace(c, *ticket.upstream, nullptr, after)) {
    start = policy::Start::Now;
  }
  if (start == policy::Start::Refuse) {
    // At the bound on queued calls, the connection with the most of them pays with its newest,
    // when it has more than this one would; at the bound on their bytes, the one holding the most
    // bytes, while it holds more than this one would.
    if (queued + 1 > bounds.QueuedPerListener) {
      Connection* most = mostCalls.Top();
      if (most != nullptr && most != &c && most->queuedCalls > c.queuedCalls + 1 &&
          !policy::ReadsLately(figuresOf(*most), listenerFigures(most), bounds)) {
        end(*most, *newestQueued(*most), exhausted(refusal(*most)), false, after);
      }
    }
    while (queuedBytes + requestBytes > bounds.QueuedBytesPerListener) {
      Connection* most = mostBytes.Top();
      if (most == nullptr || most == &c || most->queuedBytes <= c.queuedBytes + requestBytes) {
        break;
      }
      end(*most, *newestQueued(*most), exhausted(refusal(*most)), false, after);
    }
    start = startNew();
  }
  switch (start) {
    case policy::Start::Now:
      listIn(c, ticket, State::Opened);
      wakeUp(ticket, after);
      return;
    case policy::Start::Queue:
      ticket.bytes = requestBytes;
      listIn(c, ticket, State::Queued);
      refreshRings(c);
      // Its connection's calls that the rule lets start go now, this one too once none is ahead:
      // a call that is queued waits for no turn the rule does not ask for.
      startOwn(c, after);
      return;
    case policy::Start::Refuse: {
      ticket.ended = exhausted(refusal(c));  // first: should it throw, nothing has changed
      ticket.state = State::Ended;
      wakeUp(ticket, after);
      eraseIfDone(c);
      return;
    }
  }
}

bool ReplyBudget::Admit(Ticket& ticket) {
  const int64_t now = nowNs();
  std::lock_guard<std::mutex> hold(lock);
  lastNowNs = now;
  if (closed || ticket.state != State::Opened) {
    return false;
  }
  Connection& c = *ticket.connection;
  if (!c.waiting.Empty() || !mayRead(c)) {
    return false;
  }
  unlist(ticket);
  reserve(c, ticket);
  return true;
}

void ReplyBudget::Wait(Ticket& ticket, std::function<void()> wake) {
  const int64_t now = nowNs();
  Aftermath after;
  std::lock_guard<std::mutex> hold(lock);
  lastNowNs = now;
  ticket.wake = std::move(wake);
  if (ticket.state != State::Opened) {
    wakeUp(ticket, after);  // ended meanwhile
    return;
  }
  Connection& c = *ticket.connection;
  if (closed) {
    end(c, ticket, stopping(), false, after);
    return;
  }
  unlist(ticket);
  if (c.waiting.Empty() && mayRead(c)) {
    reserve(c, ticket);
    wakeUp(ticket, after);
    return;
  }
  listIn(c, ticket, State::Waiting);
  refreshRings(c);
}

ReplyBudget::State ReplyBudget::StopWaiting(Ticket& ticket) {
  Aftermath after;
  std::lock_guard<std::mutex> hold(lock);
  if (ticket.state == State::Queued) {
    leave(ticket);
  } else if (ticket.state == State::Waiting) {
    // Its upstream call ends unread: a stream reset upstream.
    Connection& c = *ticket.connection;
    unlist(ticket);
    listIn(c, ticket, State::Opened);
    ticket.wake = nullptr;
    c.abandoned = true;
    refreshRings(c);
  }
  return ticket.state;
}

void ReplyBudget::noteAnswer(Connection& c, size_t bytes) noexcept {
  c.answerBytes = std::max(c.answerBytes, bytes);
  c.answered = true;
}

void ReplyBudget::Measured(Ticket& ticket, size_t bytes) noexcept {
  Aftermath after;
  std::lock_guard<std::mutex> hold(lock);
  if (ticket.state != State::Reading || bytes >= ticket.bytes) {
    return;
  }
  Connection& c = *ticket.connection;
  noteAnswer(c, bytes);
  const size_t freed = ticket.bytes - bytes;
  ticket.bytes = bytes;
  c.reserved -= freed;
  reserved -= freed;
  pump(after);
}

bool ReplyBudget::Hold(const std::string& peer, size_t bytes, grpc_call* call, Ticket& ticket,
                       size_t* ahead) {
  // Everything that may throw before anything changes.
  const int64_t now = nowNs();
  Aftermath after;
  std::lock_guard<std::mutex> hold(lock);
  lastNowNs = now;
  if (ticket.state == State::Ended || ticket.state == State::Gone) {
    return false;
  }
  const bool answer = ticket.state == State::Reading || ticket.state == State::Opened;
  if (answer) {
    noteAnswer(*ticket.connection, bytes);
  }
  if (bytes == 0 && !answer) {
    // Nothing to hold. An upstream's answer of no bytes is held all the same, so that its being
    // sent counts as progress.
    if (ticket.state != State::Idle) {
      leave(ticket);
      pump(after);
    }
    return true;
  }
  Connection& c = ticket.connection != nullptr ? *ticket.connection : connectionOf(peer);
  // No allocation below: the lists are intrusive.
  const bool starting = c.unsent == 0;
  unlist(ticket);
  if (ahead != nullptr) {
    *ahead = c.unsent;
  }
  ticket.owner = this;
  ticket.call = call;
  ticket.bytes = bytes;
  ticket.answer = answer;
  listIn(c, ticket, State::Holding);
  if (starting) {
    c.sinceNs = now;
    c.mark = c.known ? std::optional<int64_t>(c.net) : std::nullopt;
  }
  refreshRings(c);
  pump(after);
  return true;
}

void ReplyBudget::Release(Ticket& ticket, bool sent) noexcept {
  int64_t now = 0;
  bool timed = false;
  try {
    now = nowNs();
    timed = true;
  } catch (...) {
    // No progress is recorded without a time.
  }
  Aftermath after;
  std::lock_guard<std::mutex> hold(lock);
  if (timed) {
    lastNowNs = now;
  }
  if (ticket.state == State::Idle) {
    return;
  }
  if (ticket.state == State::Gone || ticket.state == State::Ended) {
    // Its upstream call, which the budget's end or its caller's left to its call to finish, is
    // over.
    countInFlight(ticket, false);
    countOwed(ticket, false);
    if (Connection* c = ticket.connection) {
      countGone(*c, ticket, false);
      ticket.connection = nullptr;
      eraseIfDone(*c);
    }
    if (ticket.state == State::Gone) {
      ticket.state = State::Idle;
    }
    pump(after);
    return;
  }
  if (sent && ticket.state == State::Holding && ticket.answer) {
    Connection& c = *ticket.connection;
    c.whole += ticket.bytes;
    if (timed) {
      progress(c, now);
    }
  }
  leave(ticket);
  // Allocates nothing: admitting and starting only move tickets between intrusive lists.
  pump(after);
}

void ReplyBudget::Leave(Ticket& ticket) noexcept {
  {
    Aftermath after;
    std::lock_guard<std::mutex> hold(lock);
    // One that the bounds ended keeps its place until its upstream call has ended, so that
    // callers whose calls the bounds end cannot start as many again at once.
    if (ticket.state == State::Gone || ticket.state == State::Ended) {
      return;
    }
    if (ticket.inFlight && ticket.state != State::Idle) {
      Connection& c = *ticket.connection;
      if (!countGone(c, ticket, true)) {
        return;  // out of memory: its ticket stays as it is until its upstream call ends
      }
      leave(ticket);  // its connection stays: it has a gone call
      ticket.state = State::Gone;
      ticket.connection = &c;
      pump(after);
      return;
    }
  }
  Release(ticket, false);
}

ReplyBudget::State ReplyBudget::StateOf(const Ticket& ticket) const {
  std::lock_guard<std::mutex> hold(lock);
  return ticket.state;
}

std::optional<grpc::Status> ReplyBudget::EndedWith(const Ticket& ticket) const {
  std::shared_ptr<const grpc::Status> ended;
  {
    std::lock_guard<std::mutex> hold(lock);
    ended = ticket.ended;
  }
  return ended ? std::optional<grpc::Status>(*ended) : std::nullopt;
}

void ReplyBudget::Close() {
  Aftermath after;
  std::lock_guard<std::mutex> hold(lock);
  closed = true;
  const auto status = stopping();
  for (auto& [peer, c] : connections) {
    while (c.queuedCalls > 0) {
      end(c, *c.lanes.begin()->second.queued.head, status, false, after);
    }
    while (!c.waiting.Empty()) {
      end(c, *c.waiting.head, status, false, after);
    }
  }
  for (auto it = connections.begin(); it != connections.end();) {
    it = it->second.Empty() ? connections.erase(it) : std::next(it);
  }
}

}  // namespace dmzproxy::gateway
