#include "pkg/gateway/replyBudget.h"

#include <functional>
#include <utility>

#include <fmt/format.h>

#include "pkg/gateway/limits.h"

namespace dmzproxy::gateway {

ReplyBudget::Charge& ReplyBudget::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    Release();
    budget = std::exchange(other.budget, nullptr);
    peer = std::move(other.peer);
    bytes = std::exchange(other.bytes, 0);
  }
  return *this;
}

void ReplyBudget::Charge::Release() {
  if (budget != nullptr) {
    std::exchange(budget, nullptr)->release(peer, bytes);
  }
}

ReplyBudget::Shard& ReplyBudget::shardOf(const std::string& peer) const {
  return shards[std::hash<std::string>{}(peer) % kShards];
}

grpc::Status ReplyBudget::TryCharge(const std::string& peer, size_t bytes, Charge& charge) {
  if (bytes == 0) {
    return grpc::Status::OK;
  }
  const size_t before = total.fetch_add(bytes);
  if (before + bytes > perProcess) {
    total.fetch_sub(bytes);
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        fmt::format("reply of {} bytes not sent: callers have not read {} bytes "
                                    "of replies (limit {})",
                                    bytes, before, perProcess));
  }
  Shard& shard = shardOf(peer);
  {
    std::lock_guard<std::mutex> hold(shard.lock);
    size_t& unsent = shard.unsent[peer];
    if (unsent + bytes > perConnection) {
      const size_t already = unsent;
      if (unsent == 0) {
        shard.unsent.erase(peer);
      }
      total.fetch_sub(bytes);
      return grpc::Status(
          grpc::StatusCode::RESOURCE_EXHAUSTED,
          fmt::format("reply of {} bytes not sent: the caller has not read {} bytes of earlier "
                      "replies on this connection (limit {})",
                      bytes, already, perConnection));
    }
    unsent += bytes;
  }
  charge.Release();
  charge.budget = this;
  charge.peer = peer;
  charge.bytes = bytes;
  return grpc::Status::OK;
}

void ReplyBudget::release(const std::string& peer, size_t bytes) {
  Shard& shard = shardOf(peer);
  {
    std::lock_guard<std::mutex> hold(shard.lock);
    auto it = shard.unsent.find(peer);
    if (it != shard.unsent.end()) {
      it->second -= bytes;
      if (it->second == 0) {
        shard.unsent.erase(it);
      }
    }
  }
  total.fetch_sub(bytes);
}

size_t ReplyBudget::Unsent(const std::string& peer) const {
  Shard& shard = shardOf(peer);
  std::lock_guard<std::mutex> hold(shard.lock);
  auto it = shard.unsent.find(peer);
  return it == shard.unsent.end() ? 0 : it->second;
}

std::shared_ptr<ReplyBudget> ProcessReplyBudget() {
  static const auto budget = std::make_shared<ReplyBudget>(kMaxUnsentReplyBytesPerConnection,
                                                           kMaxUnsentReplyBytesPerProcess);
  return budget;
}

}  // namespace dmzproxy::gateway
