#pragma once

// The state that one Server shares with its calls: its options, services, queues and threads,
// and the count of calls alive. Internal to the serving layer.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>

#include "pkg/gateway/channelPool.h"
#include "pkg/gateway/goneCalls.h"
#include "pkg/gateway/replyBudget.h"
#include "pkg/gateway/replySweeper.h"
#include "pkg/gateway/server.h"
#include "pkg/gateway/service.h"

namespace dmzproxy::gateway::detail {

class Engine final {
 public:
  explicit Engine(ServerOptions options)
      : options(std::move(options)),
        threads(this->options.Threads > 0 ? this->options.Threads : DefaultThreadCount()),
        replies(this->options.Replies ? this->options.Replies : std::make_shared<ReplyBudget>()),
        sweeper(replies, ReplySweeper::IntervalFor(replies->Bounds())) {}

  const Service* Find(std::string_view name) const {
    auto it = byName.find(name);
    return it == byName.end() ? nullptr : it->second;
  }

  void CallStarted() { liveCalls.fetch_add(1); }
  void CallEnded() {
    if (liveCalls.fetch_sub(1) == 1 && shuttingDown.load()) {
      std::lock_guard<std::mutex> lock(mu);
      cv.notify_all();
    }
  }

  // Logs that a call's step threw; never throws itself.
  void StepFailed(const char* reason) const noexcept {
    try {
      LogError("gRPC serving thread: a call step failed: {}", reason);
    } catch (...) {
      // Nothing is left to tell it with; the thread goes on.
    }
  }

  template <typename... Args>
  void LogError(logger::Format<std::type_identity_t<Args>...> f, Args&&... args) const {
    if (options.Logger) {
      options.Logger->Error(f, std::forward<Args>(args)...);
    }
  }

  // Set at construction, then read-only.
  const ServerOptions options;
  const size_t threads;
  const std::shared_ptr<ReplyBudget> replies;
  ReplySweeper sweeper;
  GoneCalls gone;

  // Filled by Register before Start, then read-only. A deque keeps the services in place, so the
  // keys of byName, which view their names, stay valid.
  std::deque<Service> services;
  std::unordered_map<std::string_view, const Service*> byName;

  grpc::AsyncGenericService generic;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues;
  std::unique_ptr<grpc::Server> server;
  std::vector<std::thread> workers;
  int port = 0;
  bool started = false;

  // Calls from construction to deletion, those still waiting to be accepted included; Shutdown
  // waits for zero before it stops the queues, so no call posts an operation on a stopped queue.
  std::atomic<size_t> liveCalls{0};
  std::atomic<bool> shuttingDown{false};
  std::mutex mu;  // guards stopped, and orders the wake-ups of cv
  std::condition_variable cv;
  bool stopped = false;
  std::once_flag shutdownOnce;
};

}  // namespace dmzproxy::gateway::detail
