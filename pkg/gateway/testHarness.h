#pragma once

// Test-only harness: a gateway on loopback serving gatewaytest.Echo in front of a TestPeer, a link
// that records what reaches the chain, raw C++ client calls, and reading the gRPC counters.
//
// gatewaytest.Echo on the gateway: Say forwards to the peer ("down" to a port that refuses,
// "change" re-encoded with count 42, "throw" throws); SayAgain answers itself with "own " + text
// and the peer subject; Quiet and WatchQuietly keep the default answer; Watch streams `count`
// messages, or fails with Aborted "stopped" for "fail".

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include "pkg/gateway/channelPool.h"
#include "pkg/gateway/interceptor.h"
#include "pkg/gateway/server.h"
#include "pkg/gateway/testPeer.h"

namespace dmzproxy::gateway::testing {

// Records "before P", "after P CODE", "received P", "sent P" for every call reaching the chain;
// and apart, since a call ends after its caller has its status, "P CODE MESSAGE" once it has
// ended.
class Recorder final : public Interceptor {
 public:
  void Before(CallView& call) const override { add("before " + call.Method().FullPath); }
  void After(CallView& call, const grpc::Status& status) const override {
    add("after " + call.Method().FullPath + " " + std::to_string(status.error_code()));
  }
  void Ended(CallView& call, const grpc::Status& status) const override {
    std::lock_guard<std::mutex> lock(mu);
    ended.push_back(call.Method().FullPath + " " + std::to_string(status.error_code()) + " " +
                    status.error_message());
    endedChanged.notify_all();
  }
  void MessageReceived(CallView& call) const override { add("received " + call.Method().FullPath); }
  void MessageSent(CallView& call) const override { add("sent " + call.Method().FullPath); }

  std::vector<std::string> Take() const {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(events, {});
  }
  // The ended calls once there are at least `n` (or after `timeout`), taken.
  std::vector<std::string> TakeEnded(
      size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> lock(mu);
    endedChanged.wait_for(lock, timeout, [&] { return ended.size() >= n; });
    return std::exchange(ended, {});
  }

 private:
  void add(std::string e) const {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(e));
  }
  mutable std::mutex mu;
  mutable std::condition_variable endedChanged;
  mutable std::vector<std::string> events;
  mutable std::vector<std::string> ended;
};

// What the forward hook saw of one call.
struct ForwardSeen {
  std::string Path;
  grpc::StatusCode Code;
  std::string Message;
  bool HasResponse;
  std::string Decoded;  // the decoded reply's TextForm; "<nil>" without one
};

class EchoGateway final {
 public:
  // `unary` and `stream` are the chains, outermost first; a Recorder is appended innermost.
  // `replies` bounds the unsent replies (null: a budget of the server's own).
  EchoGateway(Chain unary, Chain stream,
              std::shared_ptr<grpc::ServerCredentials> credentials = nullptr,
              std::shared_ptr<ReplyBudget> replies = nullptr);
  ~EchoGateway();

  int Port() const { return server->Port(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }
  std::shared_ptr<grpc::Channel> NewChannel() const;
  TestPeer& Peer() { return *peer; }
  Recorder& Links() { return *recorder; }
  std::vector<ForwardSeen> Forwards() const;
  Server& GetServer() { return *server; }

 private:
  std::unique_ptr<TestPeer> peer;
  int refusingSocket = -1;
  std::shared_ptr<const ChannelPool> peerPool;
  std::shared_ptr<const ChannelPool> downPool;
  std::shared_ptr<Recorder> recorder;
  mutable std::mutex mu;
  std::vector<ForwardSeen> forwards;
  std::unique_ptr<Server> server;
};

struct RawResult {
  grpc::Status Status;
  std::string Bytes;
  std::multimap<std::string, std::string> Headers;
};

// One unary call of `path` with `bytes` as the request, made through the generic stub.
RawResult CallRaw(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                  const std::string& bytes,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10),
                  const std::vector<std::pair<std::string, std::string>>& metadata = {});

// The value of the counter `family` whose labels include `labels`; 0 when no such series exists.
double Counter(const std::string& family, const std::map<std::string, std::string>& labels);

// The four gRPC server counters of one method, for comparing before and after.
struct Counts {
  double Started, Received, Sent, Handled;
  bool operator==(const Counts&) const = default;
};
Counts CountsOf(const std::string& type, const std::string& service, const std::string& method,
                const std::string& code);
// The counts once `handled` more calls than in `before` have been counted handled (a call is
// counted once it has ended, after its caller has its status), or after 10 s.
Counts CountsAfter(const std::string& type, const std::string& service, const std::string& method,
                   const std::string& code, const Counts& before, double handled);

// Records the server's end of the loopback connection whose caller end is `callerFd`, found
// among this process's descriptors, as the proxy's accept wrapper records what it accepts
// (peerSockets.h). Returns that descriptor, or -1 when there is none.
int NoteServerSocketOf(int callerFd);

}  // namespace dmzproxy::gateway::testing
