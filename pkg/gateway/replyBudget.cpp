#include "pkg/gateway/replyBudget.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <grpc/grpc.h>

namespace dmzproxy::gateway {

namespace {

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

grpc::Status exhausted(std::string message) {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, std::move(message));
}

}  // namespace

ReplyBudget::ReplyBudget(ReplyBounds bounds, std::function<int64_t()> nowNs)
    : bounds(bounds),
      nowNs(nowNs ? std::move(nowNs) : std::function<int64_t()>(steadyNanos)),
      sweeper([this] { sweep(); }) {}

ReplyBudget::~ReplyBudget() {
  {
    std::lock_guard<std::mutex> hold(sweepLock);
    stopping = true;
  }
  sweepWake.notify_all();
  sweeper.join();
}

ReplyBudget::Charge& ReplyBudget::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    Release();
    budget = std::exchange(other.budget, nullptr);
    peer = std::move(other.peer);
    id = std::exchange(other.id, 0);
  }
  return *this;
}

void ReplyBudget::Charge::Release() noexcept {
  if (budget != nullptr) {
    std::exchange(budget, nullptr)->release(peer, id);
  }
}

ReplyBudget::Shard& ReplyBudget::shardOf(const std::string& peer) const {
  return shards[std::hash<std::string>{}(peer) % kShards];
}

grpc::Status ReplyBudget::TryCharge(const std::string& peer, size_t bytes, grpc_call* call,
                                    Charge& charge) {
  if (bytes == 0) {
    return grpc::Status::OK;
  }
  // Everything that may throw before the bytes are counted.
  const int64_t now = nowNs();
  std::string key = peer;
  const uint64_t id = nextId.fetch_add(1);
  Shard& shard = shardOf(peer);
  auto markFull = [&] {
    std::lock_guard<std::mutex> hold(shard.lock);
    if (auto it = shard.connections.find(peer);
        it != shard.connections.end() && it->second.unsent > 0) {
      fill(it->second);
    }
  };
  auto overConnection = [&](size_t already) {
    return exhausted(fmt::format(
        "reply of {} bytes not sent: the caller has not read {} bytes of earlier replies on this "
        "connection (limit {})",
        bytes, already, bounds.PerConnection));
  };
  // A reply over its own connection's bound takes nothing from the others.
  if (const size_t own = Unsent(peer); own + bytes > bounds.PerConnection) {
    markFull();
    return overConnection(own);
  }

  for (int pass = 0;; ++pass) {
    const size_t before = total.fetch_add(bytes);
    if (before + bytes <= bounds.Total) {
      break;
    }
    total.fetch_sub(bytes);
    const size_t own = Unsent(peer);
    if (pass == 0 && takeBackFromOthers(peer, own, before + bytes - bounds.Total) > 0) {
      continue;
    }
    markFull();
    return exhausted(fmt::format(
        "reply of {} bytes not sent: callers have not read {} bytes of replies (limit {})", bytes,
        before, bounds.Total));
  }

  // The bytes are in the total now: no refusal and no exception may leave them there.
  std::optional<size_t> refusedHolding;
  try {
    std::lock_guard<std::mutex> hold(shard.lock);
    auto [it, inserted] = shard.connections.try_emplace(key);
    Connection& connection = it->second;
    if (connection.unsent + bytes > bounds.PerConnection) {
      refusedHolding = connection.unsent;
      if (connection.unsent > 0) {
        fill(connection);
      } else if (connection.Empty()) {
        shard.connections.erase(it);
      }
    } else {
      try {
        connection.held.emplace(id, Held{bytes, call, now});
      } catch (...) {
        if (connection.Empty()) {
          shard.connections.erase(it);
        }
        throw;
      }
      connection.unsent += bytes;
    }
  } catch (...) {
    total.fetch_sub(bytes);
    throw;
  }
  if (refusedHolding) {
    total.fetch_sub(bytes);
    return overConnection(*refusedHolding);
  }
  charge.Release();
  charge.budget = this;
  charge.peer = std::move(key);
  charge.id = id;
  return grpc::Status::OK;
}

grpc::Status ReplyBudget::StartForward(const std::string& peer, grpc_call* call, Charge& forward) {
  std::string key = peer;
  const uint64_t id = nextId.fetch_add(1);
  Shard& shard = shardOf(peer);
  std::optional<size_t> refusedHolding;
  {
    std::lock_guard<std::mutex> hold(shard.lock);
    auto [it, inserted] = shard.connections.try_emplace(key);
    Connection& connection = it->second;
    if (connection.full) {
      refusedHolding = connection.unsent;
    } else {
      try {
        connection.forwarding.emplace(id, call);
      } catch (...) {
        if (connection.Empty()) {
          shard.connections.erase(it);
        }
        throw;
      }
    }
  }
  if (!refusedHolding) {
    forward.Release();
    forward.budget = this;
    forward.peer = std::move(key);
    forward.id = id;
    return grpc::Status::OK;
  }
  const size_t holding = *refusedHolding;
  return exhausted(
      fmt::format("call not forwarded: the caller has not read {} bytes of earlier replies on this "
                  "connection (limit {})",
                  holding, bounds.PerConnection));
}

void ReplyBudget::fill(Connection& connection) {
  connection.full = true;
  if (connection.forwarding.empty()) {
    return;
  }
  const std::string message = fmt::format(
      "call ended: the caller has not read {} bytes of earlier replies on this connection "
      "(limit {})",
      connection.unsent, bounds.PerConnection);
  for (const auto& [id, call] : connection.forwarding) {
    if (call != nullptr) {
      grpc_call_cancel_with_status(call, GRPC_STATUS_RESOURCE_EXHAUSTED, message.c_str(), nullptr);
    }
  }
  connection.forwarding.clear();
}

void ReplyBudget::release(const std::string& peer, uint64_t id) noexcept {
  Shard& shard = shardOf(peer);
  std::lock_guard<std::mutex> hold(shard.lock);
  auto it = shard.connections.find(peer);
  if (it == shard.connections.end()) {
    return;  // taken back already
  }
  Connection& connection = it->second;
  if (auto held = connection.held.find(id); held != connection.held.end()) {
    connection.unsent -= held->second.bytes;
    total.fetch_sub(held->second.bytes);
    connection.held.erase(held);
    connection.full = false;
  } else {
    connection.forwarding.erase(id);
  }
  if (connection.Empty()) {
    shard.connections.erase(it);
  }
}

size_t ReplyBudget::takeBackFromOthers(const std::string& peer, size_t own, size_t needed) {
  std::vector<std::pair<size_t, std::string>> richer;
  for (Shard& shard : shards) {
    std::lock_guard<std::mutex> hold(shard.lock);
    for (const auto& [other, connection] : shard.connections) {
      if (connection.unsent > own && other != peer) {
        richer.emplace_back(connection.unsent, other);
      }
    }
  }
  std::sort(richer.begin(), richer.end(), std::greater<>());
  size_t back = 0;
  for (const auto& [holding, other] : richer) {
    if (back >= needed) {
      break;
    }
    Shard& shard = shardOf(other);
    std::lock_guard<std::mutex> hold(shard.lock);
    auto it = shard.connections.find(other);
    if (it != shard.connections.end() && it->second.unsent > own) {
      back += takeBackAll(shard, it);
    }
  }
  return back;
}

size_t ReplyBudget::takeBackAll(Shard& shard,
                                std::unordered_map<std::string, Connection>::iterator it) {
  const size_t holding = it->second.unsent;
  const std::string message = fmt::format(
      "reply not sent: callers have not read {} bytes of replies (limit {}), the most of them on "
      "this connection ({} bytes)",
      total.load(), bounds.Total, holding);
  for (const auto& [id, held] : it->second.held) {
    takeBack(held, message);
  }
  for (const auto& [id, call] : it->second.forwarding) {
    takeBack(Held{0, call, 0}, message);
  }
  shard.connections.erase(it);
  return holding;
}

void ReplyBudget::takeBack(const Held& held, const std::string& message) noexcept {
  if (held.call != nullptr) {
    // Sends the caller this status, and drops the reply that gRPC holds for it.
    grpc_call_cancel_with_status(held.call, GRPC_STATUS_RESOURCE_EXHAUSTED, message.c_str(),
                                 nullptr);
  }
  total.fetch_sub(held.bytes);
}

void ReplyBudget::takeBackExpired() {
  const int64_t limitNs = std::chrono::nanoseconds(bounds.SendLimit).count();
  const std::string message = fmt::format("reply not sent: the caller has not read it within {} ms",
                                          bounds.SendLimit.count());
  const int64_t now = nowNs();
  for (Shard& shard : shards) {
    std::lock_guard<std::mutex> hold(shard.lock);
    for (auto it = shard.connections.begin(); it != shard.connections.end();) {
      Connection& connection = it->second;
      while (!connection.held.empty() && now - connection.held.begin()->second.since >= limitNs) {
        const Held& oldest = connection.held.begin()->second;
        takeBack(oldest, message);
        connection.unsent -= oldest.bytes;
        connection.full = false;
        connection.held.erase(connection.held.begin());
      }
      it = connection.Empty() ? shard.connections.erase(it) : std::next(it);
    }
  }
}

void ReplyBudget::sweep() {
  // A reply is taken back between one and 1.1 send limits after its charge.
  const auto interval = std::clamp<std::chrono::milliseconds>(
      bounds.SendLimit / 10, std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
  std::unique_lock<std::mutex> hold(sweepLock);
  while (!sweepWake.wait_for(hold, interval, [this] { return stopping; })) {
    hold.unlock();
    try {
      takeBackExpired();
    } catch (...) {
      // Out of memory for the message or a failing clock: the next round tries again.
    }
    hold.lock();
  }
}

size_t ReplyBudget::Unsent(const std::string& peer) const {
  Shard& shard = shardOf(peer);
  std::lock_guard<std::mutex> hold(shard.lock);
  auto it = shard.connections.find(peer);
  return it == shard.connections.end() ? 0 : it->second.unsent;
}

}  // namespace dmzproxy::gateway
