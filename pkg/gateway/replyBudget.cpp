#include "pkg/gateway/replyBudget.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <grpc/grpc.h>

#include "pkg/gateway/peerSockets.h"

namespace dmzproxy::gateway {

namespace {

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t nanosOf(std::chrono::milliseconds d) { return std::chrono::nanoseconds(d).count(); }

}  // namespace

ReplyBudget::ReplyBudget(ReplyBounds bounds, std::function<int64_t()> nowNs, bool sweeper,
                         TakenBytes taken)
    : bounds(bounds),
      nowNs(nowNs ? std::move(nowNs) : std::function<int64_t()>(steadyNanos)),
      taken(taken ? std::move(taken) : TakenBytes(PeerBytesTaken)) {
  if (sweeper) {
    this->sweeper = std::thread([this] { sweepLoop(); });
  }
}

ReplyBudget::~ReplyBudget() {
  {
    std::lock_guard<std::mutex> hold(sweepLock);
    stopping = true;
  }
  sweepWake.notify_all();
  if (sweeper.joinable()) {
    sweeper.join();
  }
}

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

ReplyBudget::Connection& ReplyBudget::connectionOf(const std::string& peer) {
  auto [it, inserted] = connections.try_emplace(peer);
  if (inserted) {
    it->second.peer = peer;
  }
  return it->second;
}

void ReplyBudget::eraseIfEmpty(Connection& c) {
  if (c.Empty()) {
    if (c.readyAt) {
      ready.erase({*c.readyAt, &c});
    }
    // Copied first: the key lives in the record that erasing destroys.
    const std::string peer = c.peer;
    connections.erase(peer);
  }
}

bool ReplyBudget::ownRoom(const Connection& c) const {
  const size_t counted = c.unsent + c.reserved;
  return counted == 0 || counted + bounds.AnswerReserve <= bounds.PerConnection;
}

bool ReplyBudget::listenerRoom() const {
  const size_t counted = unsent + reserved;
  return counted == 0 || counted + bounds.AnswerReserve <= bounds.PerListener;
}

bool ReplyBudget::admissible(const Connection& c) const {
  return !closed && c.waiting.Empty() && ready.empty() && ownRoom(c) && listenerRoom();
}

void ReplyBudget::reserve(Connection& c, Ticket& t) {
  t.bytes = bounds.AnswerReserve;
  c.reserved += t.bytes;
  reserved += t.bytes;
  c.reading.PushBack(&t);
  t.state = State::Reading;
}

void ReplyBudget::unlist(Ticket& t) {
  if (t.state == State::Idle || t.state == State::Ended) {
    return;  // on no list, and maybe of no connection
  }
  Connection& c = *t.connection;
  switch (t.state) {
    case State::Waiting:
      c.waiting.Remove(&t);
      return;
    case State::Reading:
      c.reading.Remove(&t);
      c.reserved -= t.bytes;
      reserved -= t.bytes;
      return;
    case State::Holding:
      c.held.Remove(&t);
      c.unsent -= t.bytes;
      unsent -= t.bytes;
      return;
    case State::Idle:
    case State::Ended:
      return;
  }
}

void ReplyBudget::leave(Ticket& t) {
  Connection& c = *t.connection;
  unlist(t);
  t.state = State::Idle;
  t.connection = nullptr;
  t.wake = nullptr;
  refresh(c);
  eraseIfEmpty(c);
}

void ReplyBudget::refresh(Connection& c) {
  std::optional<uint64_t> want;
  if (!c.waiting.Empty() && ownRoom(c)) {
    want = c.waiting.head->order;
  }
  if (c.readyAt == want) {
    return;
  }
  if (want) {
    ready.emplace(*want, &c);  // first: should it throw, nothing has changed
  }
  if (c.readyAt) {
    ready.erase({*c.readyAt, &c});
  }
  c.readyAt = want;
}

// The wake moves out under the lock, so that a ticket is woken once however many steps end it.
void ReplyBudget::wakeUp(Ticket& t, Woken& woken) noexcept {
  if (!t.wake) {
    return;
  }
  t.waking = std::move(t.wake);
  t.wake = nullptr;
  t.wokenNext = woken.head;
  woken.head = &t;
}

ReplyBudget::Woken::~Woken() {
  for (Ticket* t = std::exchange(head, nullptr); t != nullptr;) {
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

void ReplyBudget::pump(Woken& woken) {
  while (!ready.empty() && listenerRoom()) {
    Connection& c = *ready.begin()->second;
    Ticket& t = *c.waiting.head;
    c.waiting.Remove(&t);
    reserve(c, t);
    refresh(c);
    wakeUp(t, woken);
  }
}

bool ReplyBudget::Admit(const std::string& peer, grpc_call* call, Ticket& ticket) {
  std::lock_guard<std::mutex> hold(lock);
  Connection& c = connectionOf(peer);
  if (!admissible(c)) {
    eraseIfEmpty(c);
    return false;
  }
  ticket.owner = this;
  ticket.connection = &c;
  ticket.call = call;
  reserve(c, ticket);
  return true;
}

void ReplyBudget::Wait(const std::string& peer, grpc_call* call, Ticket& ticket,
                       std::function<void()> wake) {
  Woken woken;
  std::lock_guard<std::mutex> hold(lock);
  Connection& c = connectionOf(peer);
  ticket.owner = this;
  ticket.connection = &c;
  ticket.call = call;
  ticket.wake = std::move(wake);
  if (closed) {
    ticket.state = State::Ended;
    ticket.ended =
        grpc::Status(grpc::StatusCode::UNAVAILABLE, "call ended: the server is stopping");
    ticket.connection = nullptr;
    eraseIfEmpty(c);
    wakeUp(ticket, woken);
  } else if (admissible(c)) {
    reserve(c, ticket);
    wakeUp(ticket, woken);
  } else {
    ticket.order = nextOrder++;
    ticket.state = State::Waiting;
    c.waiting.PushBack(&ticket);
    try {
      refresh(c);
    } catch (...) {
      // Not queued after all: the ticket is left as it came.
      leave(ticket);
      throw;
    }
  }
}

ReplyBudget::State ReplyBudget::StopWaiting(Ticket& ticket) {
  std::lock_guard<std::mutex> hold(lock);
  if (ticket.state == State::Waiting) {
    leave(ticket);
  }
  return ticket.state;
}

bool ReplyBudget::Hold(const std::string& peer, size_t bytes, grpc_call* call, Ticket& ticket,
                       size_t* ahead) {
  // Everything that may throw before anything changes.
  const int64_t now = nowNs();
  Woken woken;
  std::lock_guard<std::mutex> hold(lock);
  if (ticket.state == State::Ended) {
    return false;
  }
  if (bytes == 0) {
    // Nothing to hold: an answer in reading gives its room back.
    if (ticket.state == State::Reading) {
      leave(ticket);
      pump(woken);
    }
    return true;
  }
  Connection* c = ticket.connection;
  if (c == nullptr) {
    c = &connectionOf(peer);
  }
  // No allocation below: the lists are intrusive.
  unlist(ticket);
  if (ahead != nullptr) {
    *ahead = c->unsent;
  }
  if (c->unsent == 0) {
    c->since = now;
    c->took = false;
  }
  ticket.owner = this;
  ticket.connection = c;
  ticket.call = call;
  ticket.bytes = bytes;
  ticket.state = State::Holding;
  c->unsent += bytes;
  unsent += bytes;
  c->held.PushBack(&ticket);
  refresh(*c);
  pump(woken);
  return true;
}

void ReplyBudget::Release(Ticket& ticket, bool sent) noexcept {
  int64_t now = 0;
  if (sent) {
    try {
      now = nowNs();
    } catch (...) {
      sent = false;  // no progress is recorded without a time
    }
  }
  Woken woken;
  std::lock_guard<std::mutex> hold(lock);
  if (ticket.state == State::Idle || ticket.state == State::Ended) {
    return;
  }
  if (sent && ticket.state == State::Holding) {
    ticket.connection->since = now;
    ticket.connection->took = true;
  }
  leave(ticket);
  try {
    pump(woken);
  } catch (...) {
    // Out of memory for the index of waiting calls: those admitted so far are woken, the
    // others at the next release.
  }
}

ReplyBudget::State ReplyBudget::StateOf(const Ticket& ticket) const {
  std::lock_guard<std::mutex> hold(lock);
  return ticket.state;
}

std::optional<grpc::Status> ReplyBudget::EndedWith(const Ticket& ticket) const {
  std::lock_guard<std::mutex> hold(lock);
  return ticket.ended;
}

void ReplyBudget::takeBack(Connection& c, const std::string& why, Woken& woken) {
  const std::string notSent = "reply not sent: " + why;
  const std::string ended = "call ended: " + why;
  auto end = [&](List& list, const std::string& message, bool cancel) {
    while (!list.Empty()) {
      Ticket& t = *list.head;
      unlist(t);
      t.state = State::Ended;
      t.ended = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, message);
      t.connection = nullptr;
      if (cancel && t.call != nullptr) {
        // Sends the caller this status, drops the reply that gRPC holds for it, and cancels the
        // upstream call that the server call propagates to.
        grpc_call_cancel_with_status(t.call, GRPC_STATUS_RESOURCE_EXHAUSTED, message.c_str(),
                                     nullptr);
      }
      wakeUp(t, woken);
    }
  };
  end(c.held, notSent, true);
  end(c.reading, ended, true);
  end(c.waiting, ended, false);
  eraseIfEmpty(c);
}

void ReplyBudget::Close() {
  Woken woken;
  std::lock_guard<std::mutex> hold(lock);
  closed = true;
  std::vector<Connection*> waiting;
  for (auto& [peer, c] : connections) {
    while (!c.waiting.Empty()) {
      Ticket& t = *c.waiting.head;
      unlist(t);
      t.state = State::Ended;
      t.ended = grpc::Status(grpc::StatusCode::UNAVAILABLE, "call ended: the server is stopping");
      t.connection = nullptr;
      wakeUp(t, woken);
    }
    waiting.push_back(&c);
  }
  for (Connection* c : waiting) {
    refresh(*c);
    eraseIfEmpty(*c);
  }
}

void ReplyBudget::noteTakenBytes(int64_t now) {
  std::vector<std::string> holding;
  {
    std::lock_guard<std::mutex> hold(lock);
    for (const auto& [peer, c] : connections) {
      if (c.unsent > 0) {
        holding.push_back(peer);
      }
    }
  }
  std::vector<std::pair<std::string, uint64_t>> seen;
  for (std::string& peer : holding) {
    if (std::optional<uint64_t> bytes = taken(peer)) {
      seen.emplace_back(std::move(peer), *bytes);
    }
  }
  std::lock_guard<std::mutex> hold(lock);
  for (const auto& [peer, bytes] : seen) {
    auto it = connections.find(peer);
    if (it == connections.end()) {
      continue;
    }
    Connection& c = it->second;
    if (c.takenMark && bytes >= *c.takenMark + bounds.ProgressBytes) {
      c.since = now;
      c.took = true;
      c.takenMark = bytes;
    } else if (!c.takenMark || bytes < *c.takenMark) {
      c.takenMark = bytes;  // a first look, or another connection under the same name
    }
  }
}

void ReplyBudget::Sweep() {
  const int64_t now = nowNs();
  noteTakenBytes(now);
  const std::string expired = fmt::format(
      "the caller has taken no reply on this connection for {} ms", bounds.SendLimit.count());
  Woken woken;
  std::lock_guard<std::mutex> hold(lock);
  std::vector<Connection*> stalled;
  for (auto& [peer, c] : connections) {
    if (c.unsent > 0 && now - c.since >= nanosOf(bounds.SendLimit)) {
      stalled.push_back(&c);
    }
  }
  for (Connection* c : stalled) {
    takeBack(*c, expired, woken);
  }
  // Calls wait for the listener's room: connections that have taken none of their replies pay,
  // the most first, when it is they that fill the listener (they hold half of it at least) and
  // what they hold makes room for the first waiting call. Otherwise the room is held by answers
  // in reading or by connections that take replies, and no call ends for nothing. A connection
  // that has taken replies may only be slow or paused: it is left to the send limit.
  std::vector<Connection*> payers;
  size_t freeable = 0;
  if (!ready.empty()) {
    size_t stalledUnsent = 0;
    for (auto& [peer, c] : connections) {
      if (c.unsent > 0 && !c.took && now - c.since >= nanosOf(bounds.PayLimit)) {
        payers.push_back(&c);
        freeable += c.unsent + c.reserved;
        stalledUnsent += c.unsent;
      }
    }
    if (2 * stalledUnsent < unsent + reserved) {
      payers.clear();
    }
    std::sort(payers.begin(), payers.end(),
              [](const Connection* x, const Connection* y) { return x->unsent > y->unsent; });
  }
  for (Connection* c : payers) {
    const size_t wanted = unsent + reserved + bounds.AnswerReserve;
    if (ready.empty() || freeable < wanted - std::min(wanted, bounds.PerListener)) {
      break;
    }
    freeable -= c->unsent + c->reserved;
    takeBack(
        *c,
        fmt::format("the listener holds {} bytes of replies for its callers (limit {}), "
                    "and this connection has taken none of its {} bytes for {} ms",
                    unsent + reserved, bounds.PerListener, c->unsent, (now - c->since) / 1000000),
        woken);
    pump(woken);
  }
  if (!stalled.empty()) {
    pump(woken);
  }
}

void ReplyBudget::sweepLoop() {
  // A limit is applied within a tenth of it (at most 100 ms) of its passing.
  const auto interval = std::clamp<std::chrono::milliseconds>(
      std::min(bounds.SendLimit, bounds.PayLimit) / 10, std::chrono::milliseconds(1),
      std::chrono::milliseconds(100));
  std::unique_lock<std::mutex> hold(sweepLock);
  while (!sweepWake.wait_for(hold, interval, [this] { return stopping; })) {
    hold.unlock();
    try {
      Sweep();
    } catch (...) {
      // Out of memory for a message or a failing clock: the next round tries again.
    }
    hold.lock();
  }
}

ReplyBudget::Usage ReplyBudget::Of(const std::string& peer) const {
  std::lock_guard<std::mutex> hold(lock);
  auto it = connections.find(peer);
  if (it == connections.end()) {
    return {};
  }
  const Connection& c = it->second;
  return {c.unsent, c.reserved, c.reading.size, c.waiting.size};
}

ReplyBudget::Usage ReplyBudget::Total() const {
  std::lock_guard<std::mutex> hold(lock);
  Usage u{unsent, reserved, 0, 0};
  for (const auto& [peer, c] : connections) {
    u.Reading += c.reading.size;
    u.Waiting += c.waiting.size;
  }
  return u;
}

}  // namespace dmzproxy::gateway
