/*
 * Accepts a call of whatever method through the generic service, records its raw bytes and
 * metadata, and lets the decoded text choose the answer. Each call gets a reactor that reads one
 * message, answers and deletes itself. The reactors report to the TestPeer, whose lists and
 * counters are guarded by its own mutex, and each report wakes the waiting tests. A stalled call
 * is finished by its cancellation, which may arrive before or after the read.
 */
#include "pkg/gateway/testPeer.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "gatewaytest.pb.h"

namespace dmzproxy::gateway::testing {

namespace {

std::string flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (buffer.Valid() && buffer.Dump(&slices).ok()) {
    for (const auto& s : slices) {
      out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
  }
  return out;
}

class reactor final : public grpc::ServerGenericBidiReactor {
 public:
  reactor(TestPeer* peer, grpc::GenericCallbackServerContext* context)
      : peer(peer), context(context) {
    StartRead(&request);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "peer got no request"));
      return;
    }
    PeerCall call;
    call.Method = context->method();
    call.Bytes = flatten(request);
    for (const auto& [k, v] : context->client_metadata()) {
      call.Metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    // Without a client deadline the context reports the largest time point.
    call.HasDeadline = context->deadline() != std::chrono::system_clock::time_point::max();
    gatewaytest::EchoRequest decoded;
    decoded.ParseFromString(call.Bytes);
    // Recorded before answering, so a caller that has its answer finds the call in Calls().
    peer->Record(std::move(call));
    if (decoded.text() == "fail") {
      Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "no such thing", kPeerDetails));
    } else if (decoded.text() == "stall") {
      // The read and the cancellation may run on different threads. Each sets its flag under mu
      // and looks at the other's, so whichever comes second finishes the call, exactly once.
      std::lock_guard<std::mutex> lock(mu);
      stalled = true;
      if (cancelled) {
        finishCancelled();
      }
    } else if (decoded.text() == "garbage" || decoded.text() == "bad utf-8") {
      grpc::Slice bytes(decoded.text() == "garbage" ? kGarbageReply : kBadUTF8Reply);
      // The buffer is a member because the write goes on after this method returns; the local
      // slice may go, as the buffer holds its own reference.
      reply = grpc::ByteBuffer(&bytes, 1);
      StartWriteAndFinish(&reply, grpc::WriteOptions(), grpc::Status::OK);
    } else if (decoded.text() == "silent") {
      Finish(grpc::Status::OK);
    } else {
      StartWriteAndFinish(&request, grpc::WriteOptions(), grpc::Status::OK);
    }
  }

  void OnCancel() override {
    std::lock_guard<std::mutex> lock(mu);
    cancelled = true;
    // Calls that are not stalled are finished by OnReadDone, and a second Finish would be an
    // error.
    if (stalled) {
      finishCancelled();
    }
  }

  // The last reaction of a call, so nothing uses the reactor after it.
  void OnDone() override { delete this; }

 private:
  // Called with mu held. NoteCancelled takes the peer's mutex inside it, so the order is reactor
  // first, then peer.
  void finishCancelled() {
    peer->NoteCancelled();
    Finish(grpc::Status::CANCELLED);
  }

  TestPeer* peer;
  grpc::GenericCallbackServerContext* context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer reply;
  std::mutex mu;
  bool stalled = false;
  bool cancelled = false;
};

}  // namespace

class TestPeer::Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(TestPeer* peer) : peer(peer) {}
  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override {
    return new reactor(peer, context);
  }

 private:
  TestPeer* peer;
};

TestPeer::TestPeer(int listenPort) : service(std::make_unique<Service>(this)) {
  grpc::ServerBuilder builder;
  // port is filled in by BuildAndStart, with the chosen number when listenPort is 0.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(listenPort),
                           grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(service.get());
  server = builder.BuildAndStart();
}

// A deadline of now cancels open calls at once, where stalled ones would otherwise hold up the
// shutdown. It has to happen here, since the mutex and lists the reactors use are destroyed before
// the server member.
TestPeer::~TestPeer() { server->Shutdown(std::chrono::system_clock::now()); }

std::vector<PeerCall> TestPeer::Calls() const {
  std::lock_guard<std::mutex> lock(mu);
  return calls;
}

bool TestPeer::WaitCalls(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu);
  // Counts from the peer's start, not from this call: calls that arrived earlier count towards n.
  return cv.wait_for(lock, timeout, [&] { return calls.size() >= n; });
}

bool TestPeer::WaitCancelled(std::chrono::milliseconds timeout, int n) const {
  std::unique_lock<std::mutex> lock(mu);
  return cv.wait_for(lock, timeout, [&] { return cancelled >= n; });
}

void TestPeer::Record(PeerCall call) {
  std::lock_guard<std::mutex> lock(mu);
  calls.push_back(std::move(call));
  cv.notify_all();
}

void TestPeer::NoteCancelled() {
  std::lock_guard<std::mutex> lock(mu);
  ++cancelled;
  cv.notify_all();
}

}  // namespace dmzproxy::gateway::testing
