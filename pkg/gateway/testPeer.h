#pragma once

// Test-only upstream peer for the gateway tests: a loopback gRPC server (its own gRPC C++ stack,
// callback API) that records every call it receives and answers by the request's `text`:
// "fail" -> NotFound "no such thing" with binary details kPeerDetails; "stall" -> no answer until
// the call is cancelled; "garbage" -> OK with kGarbageReply; "bad utf-8" -> OK with
// kBadUTF8Reply; "silent" -> OK without a message; anything else -> the received bytes sent back
// unchanged.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>

namespace dmzproxy::gateway::testing {

inline const std::string kPeerDetails = std::string(
    "\x00\x01\xff"
    "details",
    10);

// A reply that is no protobuf encoding: a tag whose varint never ends.
inline const std::string kGarbageReply = "\xff\xff\xff";
// An EchoResponse whose text (field 3) is not UTF-8.
inline const std::string kBadUTF8Reply = "\x1a\x02\xff\xfe";

struct PeerCall {
  std::string Method;
  std::string Bytes;
  std::multimap<std::string, std::string> Metadata;
  bool HasDeadline = false;
};

class TestPeer final {
 public:
  // Listens on 127.0.0.1:`listenPort`; 0 picks a free port.
  explicit TestPeer(int listenPort = 0);
  ~TestPeer();

  int Port() const { return port; }
  std::vector<PeerCall> Calls() const;
  // Waits until `n` calls have arrived; false on timeout.
  bool WaitCalls(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until `n` stalled calls have seen their cancellation; false on timeout.
  bool WaitCancelled(std::chrono::milliseconds timeout, int n = 1) const;

  // Used by the peer's reactors.
  void Record(PeerCall call);
  void NoteCancelled();

 private:
  class Service;
  std::unique_ptr<Service> service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<PeerCall> calls;
  int cancelled = 0;
};

}  // namespace dmzproxy::gateway::testing
