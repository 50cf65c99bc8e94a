#include "pkg/gateway/replyPolicy.h"

#include <algorithm>
#include <cstdint>

namespace dmzproxy::gateway::policy {

namespace {

int64_t nanosOf(std::chrono::milliseconds d) { return std::chrono::nanoseconds(d).count(); }

size_t countedOf(const Connection& c) { return c.Unsent + c.Reserved; }

// `c` has made progress within the pay limit.
bool readsLately(const Connection& c, const Listener& l, const ReplyBounds& bounds) {
  return c.ProgressNs != INT64_MIN && l.NowNs - c.ProgressNs < nanosOf(bounds.PayLimit);
}

// What a connection with fewer than FewCallsInFlight in flight starts against: `bound` and an
// eighth more.
size_t withFew(size_t bound) { return bound + (bound + 7) / 8; }

}  // namespace

size_t RoomOf(const Connection& c, const ReplyBounds& bounds) {
  const auto window = std::max<int64_t>(1, bounds.PaceWindow.count());
  const auto limit = std::max<int64_t>(0, bounds.SendLimit.count());
  // Saturates rather than wraps: the room is capped at the connection's bound anyway.
  const long double scaled = static_cast<long double>(c.Taken) * limit / window;
  const size_t paced = scaled >= static_cast<long double>(bounds.PerConnection)
                           ? bounds.PerConnection
                           : static_cast<size_t>(scaled);
  return std::clamp(paced, std::min(bounds.AnswerReserve, bounds.PerConnection),
                    bounds.PerConnection);
}

size_t ShareOf(const Listener& l, const ReplyBounds& bounds) {
  return std::max(bounds.AnswerReserve, bounds.PerListener / std::max<size_t>(1, l.Active));
}

bool OwnRoom(const Connection& c, const Listener& l, const ReplyBounds& bounds) {
  if (c.Paid && l.UnpaidOthersWait) {
    return false;
  }
  const size_t counted = countedOf(c);
  if (counted == 0) {
    return true;
  }
  if (counted + bounds.AnswerReserve > bounds.PerConnection) {
    return false;
  }
  // Answers still in reading count at what this connection's answers have come to.
  const size_t answer = std::max<size_t>(1, c.AnswerBytes);
  if (c.Unsent + (c.Reading + 1) * answer > RoomOf(c, bounds)) {
    return false;
  }
  if (!l.OthersWait) {
    return true;
  }
  // Held bytes only: answers in reading are reserved at the receive limit, far above most, and
  // turns share the reads out.
  return c.Unsent < ShareOf(l, bounds) &&
         (c.Unsent == 0 || l.NowNs - c.SinceNs < nanosOf(bounds.PayLimit));
}

int RankOf(const Connection& c, const Listener& l, const ReplyBounds& bounds) {
  if (c.Paid) {
    return 2;
  }
  // Only what it holds untaken marks a caller: answers that have not come, or wait for the
  // relay's reads, are its upstreams' and the relay's doing.
  return c.Unsent > 0 && !readsLately(c, l, bounds) ? 1 : 0;
}

bool ListenerRoom(const Listener& l, const ReplyBounds& bounds, int rank) {
  const size_t counted = l.Unsent + l.Reserved;
  const size_t limit = rank == 0 ? bounds.PerListener : bounds.PerListener - bounds.PerListener / 4;
  return counted == 0 || counted + bounds.AnswerReserve <= limit;
}

Start StartOf(const Connection& c, const Listener& l, size_t requestBytes,
              const ReplyBounds& bounds) {
  if (!c.Behind && MayStart(c, l, bounds)) {
    return Start::Now;
  }
  // A caller that reads, or that has read and has few calls in flight, queues up to twice the
  // count bound: its calls leave the queue as it takes their answers, and the bound is for callers
  // that take nothing.
  const bool mayQueueMore =
      readsLately(c, l, bounds) || (FewInFlight(c, bounds) && c.ProgressNs != INT64_MIN);
  const size_t countBound = mayQueueMore ? 2 * bounds.QueuedPerListener : bounds.QueuedPerListener;
  if (l.Queued + 1 > countBound || l.QueuedBytes + requestBytes > bounds.QueuedBytesPerListener) {
    return Start::Refuse;
  }
  return Start::Queue;
}

bool ReadsLately(const Connection& c, const Listener& l, const ReplyBounds& bounds) {
  return readsLately(c, l, bounds);
}

bool Owes(const Connection& c, const Listener& l, const ReplyBounds& bounds) {
  if (readsLately(c, l, bounds)) {
    return false;
  }
  // Answers that wait while it holds nothing wait for the relay's reads, not for its caller.
  return c.Paid ||
         (c.Unsent > 0 && (c.Waiting > 0 || l.NowNs - c.SinceNs >= nanosOf(bounds.PayLimit)));
}

bool ListenerStarts(const Listener& l, const ReplyBounds& bounds) {
  return l.InFlight < bounds.InFlightPerListener || l.Live < withFew(bounds.InFlightPerListener);
}

size_t WaitingLimitOf(const Connection& c, const ReplyBounds& bounds) {
  return std::max<size_t>(1, RoomOf(c, bounds) / std::max<size_t>(1, bounds.WaitingAnswerBytes));
}

bool FewInFlight(const Connection& c, const ReplyBounds& bounds) {
  return c.Opened + c.Reading < bounds.FewCallsInFlight;
}

Held HeldBy(const Connection& c, const Listener& l, const ReplyBounds& bounds) {
  // A connection with few calls in flight counts only the calls that the bounds have not ended.
  const bool few = FewInFlight(c, bounds);
  const bool listener =
      few ? l.Live < withFew(bounds.InFlightPerListener) : l.InFlight < bounds.InFlightPerListener;
  // The listener first: at its bound, the queue asks this of each connection in turn.
  if (!listener || (c.Abandoned ? c.Opened + c.Gone > 0 : c.Waiting >= WaitingLimitOf(c, bounds))) {
    return Held::ByListener;
  }
  // Its calls whose callers have gone and whose upstream's resets have not gone yet hold back its
  // calls to that upstream alone, whoever it is.
  if (c.Gone >= bounds.GonePerConnection) {
    return Held::ByUpstream;
  }
  const bool upstream = few || l.UpstreamInFlight < bounds.InFlightPerUpstream;
  // A caller that reads is held back by no one upstream's load.
  return upstream || readsLately(c, l, bounds) ? Held::No : Held::ByUpstream;
}

bool MayStart(const Connection& c, const Listener& l, const ReplyBounds& bounds) {
  return HeldBy(c, l, bounds) == Held::No;
}

bool TakesPlaceOf(const Connection& c, const Connection& other, const Listener& l,
                  const ReplyBounds& bounds) {
  if (l.InFlight < bounds.InFlightPerListener || other.Waiting == 0) {
    return false;
  }
  Listener unbounded = l;
  unbounded.InFlight = 0;
  const size_t share = bounds.InFlightPerListener / std::max<size_t>(1, l.Active);
  // A caller that reads, or one with nothing in flight: callers that take nothing cannot take
  // each other's places by the thousand.
  const bool reads = (!c.Paid && readsLately(c, l, bounds)) || c.Opened + c.Reading == 0;
  const bool idle = other.Unsent > 0 && l.NowNs - other.SinceNs >= nanosOf(bounds.PayLimit);
  return reads && idle && StartOf(c, unbounded, 0, bounds) == Start::Now &&
         c.Opened + c.Reading + 1 <= share && other.Opened + other.Reading > share;
}

bool Expired(const Connection& c, int64_t nowNs, const ReplyBounds& bounds) {
  const bool stuck = c.Unsent > 0 || (c.Paid && c.Waiting + c.Queued > 0);
  return stuck && nowNs - c.SinceNs >= nanosOf(bounds.SendLimit);
}

std::vector<size_t> Payers(const std::vector<Connection>& connections, const Listener& l,
                           int64_t nowNs, const ReplyBounds& bounds) {
  std::vector<size_t> stalled;
  size_t stalledUnsent = 0;
  for (size_t i = 0; i < connections.size(); ++i) {
    const Connection& c = connections[i];
    if (c.Unsent > 0 && nowNs - c.SinceNs >= nanosOf(bounds.PayLimit)) {
      stalled.push_back(i);
      stalledUnsent += c.Unsent;
    }
  }
  // Otherwise the room is held by answers in reading or by connections that take their replies,
  // and no call ends for nothing.
  if (2 * stalledUnsent < l.Unsent + l.Reserved) {
    return {};
  }
  std::stable_sort(stalled.begin(), stalled.end(), [&](size_t x, size_t y) {
    return connections[x].Unsent > connections[y].Unsent;
  });
  // As many as make room for one more answer, the most first.
  Listener after = l;
  auto roomAfter = [&] { return ListenerRoom(after, bounds, 1); };
  size_t n = 0;
  while (n < stalled.size() && !roomAfter()) {
    const Connection& c = connections[stalled[n]];
    after.Unsent -= std::min(after.Unsent, c.Unsent);
    after.Reserved -= std::min(after.Reserved, c.Reserved);
    ++n;
  }
  if (!roomAfter()) {
    return {};  // paying all of them would not make room
  }
  stalled.resize(n);
  return stalled;
}

}  // namespace dmzproxy::gateway::policy
