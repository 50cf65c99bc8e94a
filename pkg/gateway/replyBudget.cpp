#include "pkg/gateway/replyBudget.h"

#include <algorithm>

#include <fmt/format.h>
#include <grpc/grpc.h>

namespace dmzproxy::gateway {

namespace {

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t nanosOf(std::chrono::milliseconds d) { return std::chrono::nanoseconds(d).count(); }

// How many connections one pass of the turns looks at, at most.
constexpr size_t kTurnsPerPass = 64;

grpc::Status exhausted(std::string message) {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, std::move(message));
}

}  // namespace

ReplyBudget::ReplyBudget(ReplyBounds bounds, std::function<int64_t()> nowNs)
    : bounds(bounds), nowNs(nowNs ? std::move(nowNs) : std::function<int64_t()>(steadyNanos)) {}

ReplyBudget::Ticket::~Ticket() {
  if (owner != nullptr) {
    owner->Release(*this, false);
  }
}

void ReplyBudget::List::PushBack(Ticket* t) {
  t->prev = tail;
  t->next = nullptr;
  (tail != nullptr ? tail->next : head) = t;
  tail = t;
  ++size;
}

void ReplyBudget::List::Remove(Ticket* t) {
  (t->prev != nullptr ? t->prev->next : head) = t->next;
  (t->next != nullptr ? t->next->prev : tail) = t->prev;
  t->prev = t->next = nullptr;
  --size;
}

bool ReplyBudget::Ring::Has(const Connection& c) const { return c.turn[index].in; }

void ReplyBudget::Ring::Add(Connection* c) {
  Link& link = c->turn[index];
  if (link.in) {
    return;
  }
  if (head == nullptr) {
    link.prev = link.next = c;
    head = c;
  } else {
    Connection* last = head->turn[index].prev;
    link.prev = last;
    link.next = head;
    last->turn[index].next = c;
    head->turn[index].prev = c;
  }
  link.in = true;
  ++size;
}

void ReplyBudget::Ring::Remove(Connection* c) {
  Link& link = c->turn[index];
  if (!link.in) {
    return;
  }
  if (size == 1) {
    head = nullptr;
  } else {
    link.prev->turn[index].next = link.next;
    link.next->turn[index].prev = link.prev;
    if (head == c) {
      head = link.next;
    }
  }
  link = Link{};
  --size;
}

void ReplyBudget::Ring::Rotate() {
  if (head != nullptr) {
    head = head->turn[index].next;
  }
}

ReplyBudget::Aftermath::~Aftermath() {
  for (auto& [call, status] : cancels) {
    // Sends the caller this status and drops the reply that gRPC holds for it; the serving
    // call, seeing its end, ends its upstream call.
    grpc_call_cancel_with_status(call, static_cast<grpc_status_code>(status.error_code()),
                                 status.error_message().c_str(), nullptr);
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
  if (c.Empty() && !c.paid && c.progressNs == INT64_MIN) {
    connections.erase(connections.find(c.peer));
  }
}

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
  f.Queued = c.queued.size;
  f.Taken = takenOf(c);
  f.AnswerBytes = c.answered ? std::max<size_t>(1, c.answerBytes) : bounds.AnswerReserve;
  f.SinceNs = c.sinceNs;
  f.ProgressNs = c.progressNs;
  f.OldestReadNs = c.reading.head != nullptr ? c.reading.head->sinceNs : 0;
  f.Paid = c.paid;
  f.Abandoned = c.abandoned;
  return f;
}

policy::Listener ReplyBudget::listenerFigures(const Connection* c) const {
  policy::Listener l;
  l.Unsent = unsent;
  l.Reserved = reserved;
  l.Opened = opened;
  l.Queued = queued;
  l.QueuedBytes = queuedBytes;
  l.Active = active;
  const bool waits = c != nullptr && waitingRing.Has(*c);
  l.OthersWait = waitingRing.size > (waits ? 1 : 0);
  l.UnpaidOthersWait = unpaidWaiting > (waits && !c->paid ? 1 : 0);
  l.OthersQueue = queuedRing.size > (c != nullptr && queuedRing.Has(*c) ? 1 : 0);
  l.NowNs = lastNowNs;
  return l;
}

bool ReplyBudget::mayRead(const Connection& c) const {
  const policy::Listener l = listenerFigures(&c);
  const policy::Connection f = figuresOf(c);
  return policy::ListenerRoom(l, bounds, policy::RankOf(f, l, bounds)) &&
         policy::OwnRoom(f, l, bounds);
}

void ReplyBudget::setPaid(Connection& c, bool paid) {
  if (c.paid == paid) {
    return;
  }
  if (waitingRing.Has(c)) {
    unpaidWaiting += paid ? -1 : 1;
  }
  c.paid = paid;
}

void ReplyBudget::listIn(Connection& c, Ticket& t, State state) {
  if (c.Empty()) {
    ++active;
  }
  t.connection = &c;
  t.state = state;
  switch (state) {
    case State::Queued:
      c.queued.PushBack(&t);
      c.queuedBytes += t.bytes;
      queuedBytes += t.bytes;
      ++queued;
      return;
    case State::Opened:
      c.opened.PushBack(&t);
      ++opened;
      return;
    case State::Waiting:
      c.waiting.PushBack(&t);
      ++opened;
      return;
    case State::Reading:
      c.reading.PushBack(&t);
      c.reserved += t.bytes;
      reserved += t.bytes;
      return;
    case State::Holding:
      c.held.PushBack(&t);
      c.unsent += t.bytes;
      unsent += t.bytes;
      return;
    case State::Idle:
    case State::Ended:
      return;
  }
}

void ReplyBudget::unlist(Ticket& t) {
  if (t.state == State::Idle || t.state == State::Ended) {
    return;  // on no list, and maybe of no connection
  }
  Connection& c = *t.connection;
  switch (t.state) {
    case State::Queued:
      c.queued.Remove(&t);
      c.queuedBytes -= t.bytes;
      queuedBytes -= t.bytes;
      --queued;
      break;
    case State::Opened:
      c.opened.Remove(&t);
      --opened;
      break;
    case State::Waiting:
      c.waiting.Remove(&t);
      --opened;
      break;
    case State::Reading:
      c.reading.Remove(&t);
      c.reserved -= t.bytes;
      reserved -= t.bytes;
      break;
    case State::Holding:
      c.held.Remove(&t);
      c.unsent -= t.bytes;
      unsent -= t.bytes;
      break;
    case State::Idle:
    case State::Ended:
      break;
  }
  t.bytes = 0;
  if (c.Empty()) {
    --active;
  }
}

void ReplyBudget::refreshRings(Connection& c) {
  if (c.waiting.Empty() != !waitingRing.Has(c)) {
    if (c.waiting.Empty()) {
      waitingRing.Remove(&c);
      unpaidWaiting -= c.paid ? 0 : 1;
    } else {
      waitingRing.Add(&c);
      unpaidWaiting += c.paid ? 0 : 1;
    }
  }
  if (c.queued.Empty()) {
    queuedRing.Remove(&c);
  } else {
    queuedRing.Add(&c);
  }
}

void ReplyBudget::leave(Ticket& t) {
  Connection& c = *t.connection;
  unlist(t);
  t.state = State::Idle;
  t.connection = nullptr;
  t.wake = nullptr;
  refreshRings(c);
  eraseIfDone(c);
}

void ReplyBudget::reserve(Connection& c, Ticket& t, int64_t now) {
  t.bytes = bounds.AnswerReserve;
  t.sinceNs = now;
  listIn(c, t, State::Reading);
}

// The wake moves out under the lock, so that a ticket is woken once however many steps end it.
void ReplyBudget::wakeUp(Ticket& t, Aftermath& after) noexcept {
  if (!t.wake) {
    return;
  }
  t.waking = std::move(t.wake);
  t.wake = nullptr;
  t.wokenNext = nullptr;
  *after.wokenTail = &t;
  after.wokenTail = &t.wokenNext;
}

void ReplyBudget::pump(Aftermath& after, int64_t now) {
  if (!closed) {
    admitWaiting(after, now);
    startQueued(after);
  }
}

// Reads, while the listener has room: each connection in turn that has room of its own. A pass
// looks at so many connections at most, so that a step costs little however many wait;
// those it does not reach keep their places for the next.
void ReplyBudget::admitWaiting(Aftermath& after, int64_t now) {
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
    reserve(c, t, now);
    waitingRing.Rotate();
    refreshRings(c);
    wakeUp(t, after);
    tried = 0;
  }
}

// Upstream calls, while the opened calls' bounds allow: each connection in turn, within its share
// while others queue; when no connection under its share has calls queued, without.
void ReplyBudget::startQueued(Aftermath& after) {
  for (bool shared : {true, false}) {
    for (size_t tried = 0; tried < std::min(queuedRing.size, kTurnsPerPass);) {
      if (opened >= bounds.OpenedPerListener) {
        return;
      }
      Connection& c = *queuedRing.head;
      policy::Listener l = listenerFigures(&c);
      l.OthersQueue = l.OthersQueue && shared;
      if (!policy::MayOpen(figuresOf(c), l, bounds)) {
        queuedRing.Rotate();
        ++tried;
        continue;
      }
      Ticket& t = *c.queued.head;
      unlist(t);
      listIn(c, t, State::Opened);
      queuedRing.Rotate();
      refreshRings(c);
      wakeUp(t, after);
      tried = 0;
    }
  }
}

void ReplyBudget::end(Connection& c, Ticket& t, const grpc::Status& status, bool cancel,
                      Aftermath& after) {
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

bool ReplyBudget::Open(const std::string& peer, grpc_call* call, Ticket& ticket) {
  std::lock_guard<std::mutex> hold(lock);
  if (closed) {
    return false;
  }
  Connection& c = connectionOf(peer);
  if (!c.queued.Empty() || !policy::MayOpen(figuresOf(c), listenerFigures(&c), bounds)) {
    eraseIfDone(c);
    return false;
  }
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
        queued, bounds.QueuedPerListener, c.queued.size);
  }
  return fmt::format(
      "call refused: the calls waiting to start on this listener hold {} bytes of requests "
      "(limit {}), {} of them on this connection",
      queuedBytes, bounds.QueuedBytesPerListener, c.queuedBytes);
}

void ReplyBudget::Queue(const std::string& peer, grpc_call* call, size_t requestBytes,
                        Ticket& ticket, std::function<void()> wake) {
  Aftermath after;
  std::lock_guard<std::mutex> hold(lock);
  Connection& c = connectionOf(peer);
  ticket.owner = this;
  ticket.call = call;
  ticket.wake = std::move(wake);
  auto startOf = [&] {
    return policy::StartOf(figuresOf(c), listenerFigures(&c), requestBytes, bounds);
  };
  if (closed) {
    ticket.state = State::Ended;
    ticket.ended =
        grpc::Status(grpc::StatusCode::UNAVAILABLE, "call ended: the server is stopping");
    wakeUp(ticket, after);
    eraseIfDone(c);
    return;
  }
  policy::Start start = startOf();
  if (start == policy::Start::Refuse) {
    // The connection with the most calls queued pays with its newest, when it has more than this
    // one would.
    Connection* most = nullptr;
    for (auto& [name, other] : connections) {
      if (most == nullptr || other.queued.size > most->queued.size) {
        most = &other;
      }
    }
    if (most != &c && most->queued.size > c.queued.size + 1) {
      end(*most, *most->queued.tail, exhausted(refusal(*most)), false, after);
      start = startOf();
    }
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
      return;
    case policy::Start::Refuse: {
      grpc::Status refused = exhausted(refusal(c));  // first: should it throw, nothing has changed
      ticket.state = State::Ended;
      ticket.ended = std::move(refused);
      wakeUp(ticket, after);
      eraseIfDone(c);
      return;
    }
  }
}

bool ReplyBudget::Admit(Ticket& ticket) {
  const int64_t now = nowNs();
  Aftermath after;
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
  reserve(c, ticket, now);
  pump(after, now);  // its place among the opened calls is free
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
    end(c, ticket,
        grpc::Status(grpc::StatusCode::UNAVAILABLE, "call ended: the server is stopping"), false,
        after);
    return;
  }
  unlist(ticket);
  if (c.waiting.Empty() && mayRead(c)) {
    reserve(c, ticket, now);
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

bool ReplyBudget::Hold(const std::string& peer, size_t bytes, grpc_call* call, Ticket& ticket,
                       size_t* ahead) {
  // Everything that may throw before anything changes.
  const int64_t now = nowNs();
  Aftermath after;
  std::lock_guard<std::mutex> hold(lock);
  lastNowNs = now;
  if (ticket.state == State::Ended) {
    return false;
  }
  const bool answer = ticket.state == State::Reading || ticket.state == State::Opened;
  if (answer) {
    Connection& c = *ticket.connection;
    c.answerBytes = std::max(c.answerBytes, bytes);
    c.answered = true;
  }
  if (bytes == 0 && !answer) {
    // Nothing to hold. An upstream's answer of no bytes is held all the same, so that its being
    // sent counts as progress.
    if (ticket.state != State::Idle) {
      leave(ticket);
      pump(after, now);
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
  pump(after, now);
  return true;
}

void ReplyBudget::progress(Connection& c, int64_t now) {
  c.sinceNs = now;
  c.progressNs = now;
  c.mark = c.known ? std::optional<int64_t>(c.net) : std::nullopt;
  c.abandoned = false;
  setPaid(c, false);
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
  if (ticket.state == State::Idle || ticket.state == State::Ended) {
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
  pump(after, lastNowNs);
}

ReplyBudget::State ReplyBudget::StateOf(const Ticket& ticket) const {
  std::lock_guard<std::mutex> hold(lock);
  return ticket.state;
}

std::optional<grpc::Status> ReplyBudget::EndedWith(const Ticket& ticket) const {
  std::lock_guard<std::mutex> hold(lock);
  return ticket.ended;
}

void ReplyBudget::takeBack(Connection& c, const std::string& why, int64_t now, Aftermath& after) {
  after.cancels.reserve(after.cancels.size() + c.held.size + c.reading.size + c.opened.size);
  c.abandoned = c.abandoned || !c.reading.Empty() || !c.opened.Empty() || !c.waiting.Empty();
  const grpc::Status notSent = exhausted("reply not sent: " + why);
  const grpc::Status ended = exhausted("call ended: " + why);
  while (!c.held.Empty()) {
    end(c, *c.held.head, notSent, true, after);
  }
  while (!c.reading.Empty()) {
    end(c, *c.reading.head, ended, true, after);
  }
  while (!c.opened.Empty()) {
    end(c, *c.opened.head, ended, true, after);
  }
  // Their wakes end their upstream calls, or complete them without one.
  while (!c.waiting.Empty()) {
    end(c, *c.waiting.head, ended, false, after);
  }
  while (!c.queued.Empty()) {
    end(c, *c.queued.head, ended, false, after);
  }
  setPaid(c, true);
  c.sinceNs = now;
}

void ReplyBudget::Close() {
  Aftermath after;
  std::lock_guard<std::mutex> hold(lock);
  closed = true;
  const grpc::Status stopping(grpc::StatusCode::UNAVAILABLE, "call ended: the server is stopping");
  for (auto& [peer, c] : connections) {
    while (!c.queued.Empty()) {
      end(c, *c.queued.head, stopping, false, after);
    }
    while (!c.waiting.Empty()) {
      end(c, *c.waiting.head, stopping, false, after);
    }
  }
  for (auto it = connections.begin(); it != connections.end();) {
    it = it->second.Empty() ? connections.erase(it) : std::next(it);
  }
}

void ReplyBudget::observe(Connection& c, const std::optional<PeerTraffic>& seen, int64_t now) {
  if (seen) {
    const int64_t counted =
        static_cast<int64_t>(seen->Acked) - static_cast<int64_t>(seen->Received);
    if (!c.known) {
      // A first look: what came before it is nobody's pace.
      c.discount = counted - c.net;
      for (Sample& s : c.samples) {
        s.net = c.net;
      }
      c.refNet = c.net;
    } else if (c.bareEnds != c.bareEndsSeen) {
      c.discount += counted - c.seenNet;
    }
    c.known = true;
    c.seenNet = counted;
    c.net = counted - c.discount;
    if (!c.mark) {
      c.mark = c.net;
    } else if (c.unsent > 0 && c.net - *c.mark >= static_cast<int64_t>(bounds.ProgressBytes)) {
      progress(c, now);
    }
  } else {
    c.known = false;
    c.mark.reset();
  }
  c.bareEndsSeen = c.bareEnds;
  c.samples[c.sampled % kSamples] = Sample{now, c.net, c.whole};
  ++c.sampled;
  // The pace is measured from the newest sample at least a pace window old, else the oldest.
  const size_t kept = std::min(c.sampled, kSamples);
  const Sample* from = &c.samples[(c.sampled - kept) % kSamples];
  for (size_t back = 1; back <= kept; ++back) {
    const Sample& s = c.samples[(c.sampled - back) % kSamples];
    if (s.atNs <= now - nanosOf(bounds.PaceWindow)) {
      from = &s;
      break;
    }
  }
  c.refNet = from->net;
  c.refWhole = from->whole;
}

void ReplyBudget::EndedBare(const std::string& peer) noexcept {
  std::lock_guard<std::mutex> hold(lock);
  if (auto it = connections.find(peer); it != connections.end()) {
    ++it->second.bareEnds;
  }
}

void ReplyBudget::Sweep(const TrafficOf& traffic) {
  const int64_t now = nowNs();
  std::vector<std::string> peers;
  {
    std::lock_guard<std::mutex> hold(lock);
    peers.reserve(connections.size());
    for (const auto& [peer, c] : connections) {
      if (!c.Empty()) {
        peers.push_back(peer);
      }
    }
  }
  std::vector<std::optional<PeerTraffic>> seen(peers.size());
  for (size_t i = 0; i < peers.size() && traffic; ++i) {
    seen[i] = traffic(peers[i]);
  }
  const std::string expired = fmt::format(
      "the caller has taken no reply on this connection for {} ms", bounds.SendLimit.count());
  const grpc::Status overdue = exhausted(
      fmt::format("call ended: its answer has not come in {} ms, and other calls wait for its room",
                  bounds.SendLimit.count()));
  Aftermath after;
  std::lock_guard<std::mutex> hold(lock);
  lastNowNs = now;
  for (size_t i = 0; i < peers.size(); ++i) {
    if (auto it = connections.find(peers[i]); it != connections.end()) {
      observe(it->second, seen[i], now);
    }
  }
  std::vector<Connection*> stuck;
  for (auto it = connections.begin(); it != connections.end();) {
    Connection& c = it->second;
    if (c.Empty() && now - std::max(c.sinceNs, c.progressNs) >= nanosOf(bounds.SendLimit)) {
      it = connections.erase(it);  // idle long enough to be forgotten
      continue;
    }
    if (policy::Expired(figuresOf(c), now, bounds)) {
      stuck.push_back(&c);
    }
    ++it;
  }
  for (Connection* c : stuck) {
    takeBack(*c, expired, now, after);
  }
  pump(after, now);
  // While calls wait for room, answers that have been in reading for the send limit give it back.
  if (waitingRing.size > 0) {
    for (auto& [peer, c] : connections) {
      after.cancels.reserve(after.cancels.size() + c.reading.size);
      while (c.reading.head != nullptr && policy::ReadOverdue(figuresOf(c), now, bounds)) {
        end(c, *c.reading.head, overdue, true, after);
      }
    }
    pump(after, now);
  }
  // Calls still wait for the listener's room: those who take nothing pay.
  if (waitingRing.size > 0 && !policy::ListenerRoom(listenerFigures(nullptr), bounds, 1)) {
    std::vector<Connection*> candidates;
    std::vector<policy::Connection> figures;
    for (auto& [peer, c] : connections) {
      if (c.unsent > 0) {
        candidates.push_back(&c);
        figures.push_back(figuresOf(c));
      }
    }
    const policy::Listener l = listenerFigures(nullptr);
    for (size_t i : policy::Payers(figures, l, now, bounds)) {
      Connection& c = *candidates[i];
      takeBack(c,
               fmt::format("the listener holds {} bytes of replies for its callers (limit {}), "
                           "and this connection has taken none of its {} bytes for {} ms",
                           l.Unsent + l.Reserved, bounds.PerListener, c.unsent,
                           (now - c.sinceNs) / 1000000),
               now, after);
    }
    pump(after, now);
  }
}

ReplyBudget::Usage ReplyBudget::Of(const std::string& peer) const {
  std::lock_guard<std::mutex> hold(lock);
  auto it = connections.find(peer);
  if (it == connections.end()) {
    return {};
  }
  const Connection& c = it->second;
  return {c.unsent,       c.reserved,   c.reading.size, c.opened.size + c.waiting.size,
          c.waiting.size, c.queued.size};
}

ReplyBudget::Usage ReplyBudget::Total() const {
  std::lock_guard<std::mutex> hold(lock);
  Usage u{unsent, reserved, 0, opened, 0, queued};
  for (const auto& [peer, c] : connections) {
    u.Reading += c.reading.size;
    u.Waiting += c.waiting.size;
  }
  return u;
}

}  // namespace dmzproxy::gateway
