#include "pkg/gateway/server.h"

#include <unistd.h>

#include <chrono>
#include <mutex>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "pkg/gateway/engine.h"
#include "pkg/gateway/limits.h"
#include "pkg/gateway/serverCall.h"
#include "pkg/utils/listenTCP.h"

namespace dmzproxy::gateway {

namespace {

// Requests waiting for calls on each queue; each accepted call posts its replacement at once.
constexpr int kPendingPerQueue = 8;

// Why `address` cannot be listened on: gRPC gives no reason, so the address is bound once more
// here to learn the system's.
std::string listenError(const std::string& address) {
  Result<utils::ListeningSocket> probe = utils::ListenTCP(address);
  if (!probe.ok()) {
    return probe.status().message();
  }
  close(probe->Fd);
  return "listen tcp " + address + ": the address could not be listened on";
}

}  // namespace

void ApplyConnectionPolicy(grpc::ServerBuilder& builder) {
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 5000);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 2);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_MS, 10000);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS, 30000);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, kMaxMetadataBytes);
}

Server::Server(ServerOptions options)
    : engine(std::make_unique<detail::Engine>(std::move(options))) {}

Server::~Server() { Shutdown(); }

Status Server::Register(Service service) {
  if (engine->started) {
    return Status::Error("server already started");
  }
  if (engine->Find(service.Table().FullName()) != nullptr) {
    return Status::Error("service " + service.Table().FullName() + " registered twice");
  }
  const Service& kept = engine->services.emplace_back(std::move(service));
  engine->byName.emplace(std::string_view(kept.Table().FullName()), &kept);
  return OkStatus();
}

Status Server::Start(const std::string& address) {
  auto& e = *engine;
  if (e.started) {
    return Status::Error("server already started");
  }
  e.started = true;
  grpc::ServerBuilder builder;
  ApplyConnectionPolicy(builder);
  auto credentials =
      e.options.Credentials ? e.options.Credentials : grpc::InsecureServerCredentials();
  builder.AddListeningPort(address.starts_with(':') ? "[::]" + address : address, credentials,
                           &e.port);
  builder.RegisterAsyncGenericService(&e.generic);
  for (size_t i = 0; i < e.threads; ++i) {
    e.queues.push_back(builder.AddCompletionQueue());
  }
  e.server = builder.BuildAndStart();
  if (!e.server || e.port == 0) {
    if (e.server) {
      e.server->Shutdown();
    }
    e.server.reset();
    // No operation was ever posted on them; destroying a queue shuts it down.
    e.queues.clear();
    e.port = 0;
    return Status::Error(listenError(address));
  }
  for (size_t i = 0; i < e.threads; ++i) {
    for (int k = 0; k < kPendingPerQueue; ++k) {
      (new detail::ServerCall(e, i))->Request();
    }
  }
  for (size_t i = 0; i < e.threads; ++i) {
    e.workers.emplace_back([cq = e.queues[i].get()] {
      void* tag;
      bool ok;
      while (cq->Next(&tag, &ok)) {
        static_cast<detail::Tag*>(tag)->Proceed(ok);
      }
    });
  }
  return OkStatus();
}

int Server::Port() const { return engine->port; }

size_t Server::Threads() const { return engine->threads; }

void Server::Wait() {
  std::unique_lock<std::mutex> lock(engine->mu);
  engine->cv.wait(lock, [this] { return engine->stopped; });
}

void Server::Shutdown() {
  auto& e = *engine;
  std::call_once(e.shutdownOnce, [&e] {
    if (e.server) {
      e.shuttingDown.store(true);
      // Calls waiting for room for their answers end first: gRPC's shutdown waits for every
      // call, and these wait on nothing of gRPC's.
      e.replies->Close();
      // Upstream calls whose callers have gone end now, not at their connections' pace.
      e.gone.Close();
      // A deadline of now cancels the calls still running at once.
      e.server->Shutdown(std::chrono::system_clock::now());
      {
        std::unique_lock<std::mutex> lock(e.mu);
        e.cv.wait(lock, [&e] { return e.liveCalls.load() == 0; });
      }
      for (auto& q : e.queues) {
        q->Shutdown();
      }
      for (auto& w : e.workers) {
        w.join();
      }
    }
    std::lock_guard<std::mutex> lock(e.mu);
    e.stopped = true;
    e.cv.notify_all();
  });
}

}  // namespace dmzproxy::gateway
