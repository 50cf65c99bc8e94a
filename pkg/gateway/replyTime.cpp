// The reply budget's time rules: what callers take, their progress, and the limits that end the
// calls of those who make none.

#include <algorithm>

#include <fmt/format.h>

#include "pkg/gateway/replyBudget.h"
#include "pkg/gateway/replyBudgetSteps.h"

namespace dmzproxy::gateway {

using namespace replysteps;

void ReplyBudget::progress(Connection& c, int64_t now) {
  c.sinceNs = now;
  c.progressNs = now;
  c.mark = c.known ? std::optional<int64_t>(c.net) : std::nullopt;
  c.abandoned = false;
  setPaid(c, false);
  refreshOwes(c);
}

void ReplyBudget::takeBack(Connection& c, const std::string& why, int64_t now, Aftermath& after) {
  after.cancels.reserve(after.cancels.size() + c.held.size + c.reading.size + c.opened.size);
  c.abandoned = c.abandoned || !c.reading.Empty() || !c.opened.Empty() || !c.waiting.Empty();
  const auto notSent = exhausted("reply not sent: " + why);
  const auto ended = exhausted("call ended: " + why);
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
  while (c.queuedCalls > 0) {
    end(c, *c.lanes.begin()->second.queued.head, ended, false, after);
  }
  setPaid(c, true);
  c.sinceNs = now;
  refreshOwes(c);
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
    } else if (c.bareBytes > 0) {
      const auto left = static_cast<int64_t>(std::min<uint64_t>(
          c.bareBytes, static_cast<uint64_t>(std::max<int64_t>(0, counted - c.seenNet))));
      c.discount += left;
      c.bareBytes -= static_cast<size_t>(left);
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

void ReplyBudget::EndedBare(const std::string& peer, size_t bytes) noexcept {
  std::lock_guard<std::mutex> hold(lock);
  if (auto it = connections.find(peer); it != connections.end()) {
    it->second.bareBytes += bytes;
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
    refreshOwes(c);  // its pay limit may have passed, or its progress grown old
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
  std::erase_if(upstreams, [](const auto& entry) {
    const Upstream& u = entry.second;
    return u.inFlight == 0 && u.live == 0 && u.queued == 0 && u.gone == 0;
  });
  pump(after);
  // Queued calls that only the listener's bound on calls in flight holds back take the places of
  // waiting answers of those that hold the most.
  for (size_t n = 0; n < std::min(queuedRing.size, kTurnsPerPass); ++n) {
    Connection& c = *queuedRing.head;
    queuedRing.Rotate();
    if (Ticket* t = nextToStart(c, true); t != nullptr && takePlace(c, *t->upstream, t, after)) {
      startNow(c, *t, after);
    }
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
    pump(after);
  }
}

}  // namespace dmzproxy::gateway
