// Forwarding cost of pkg/gateway: one unary call through the layer on loopback (client -> gateway
// -> peer) against the same call made directly (client -> peer), at 1 and at 64 calls in flight.
// Reports calls per second and p50 / p99 latency in microseconds.
//   build-dir/bench/gateway/gateway_forward_bench [--benchmark_filter=...]

#include <absl/synchronization/mutex.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>

#include "gatewaytest.pb.h"
#include "pkg/gateway/channelPool.h"
#include "pkg/gateway/interceptor.h"
#include "pkg/gateway/server.h"

namespace dmzproxy::gateway {
namespace {

using Clock = std::chrono::steady_clock;

// Registration comes before the start, and a failure of either ends the process, so a returned
// server is already listening. Port 0 lets the system pick a free port, which callers read back
// with Port().
std::unique_ptr<Server> startOrDie(ServerOptions options, Service service) {
  auto server = std::make_unique<Server>(std::move(options));
  auto status = server->Register(std::move(service));
  if (status.ok()) {
    status = server->Start("127.0.0.1:0");
  }
  if (!status.ok()) {
    std::fprintf(stderr, "bench: %s\n", status.message().c_str());
    std::exit(1);
  }
  return server;
}

Service echoService() {
  auto table = NewServiceTable("gatewaytest.Echo");
  if (!table.ok()) {
    std::fprintf(stderr, "bench: %s\n", table.status().message().c_str());
    std::exit(1);
  }
  return Service(std::move(*table));
}

// The peer answers Say with the request's bytes; the gateway forwards Say to the peer with the
// outer side's chain.
struct Setup {
  // The peer starts first because the pool's target needs its bound port. The interceptor chains
  // are set on the gateway only, so their cost shows in the through-gateway figures.
  Setup() {
    Service peerService = echoService();
    (void)peerService.Handle(
        "Say", [](CallView& call) { return Answer::ReplyBytes(call.RequestBytes()); });
    peer = startOrDie(ServerOptions{}, std::move(peerService));

    // The Say handler captures this pointer by value, which keeps the pool alive after the
    // constructor returns.
    auto pool = std::make_shared<ChannelPool>("127.0.0.1:" + std::to_string(peer->Port()),
                                              grpc::InsecureChannelCredentials());
    Service forwarding = echoService();
    (void)forwarding.Handle("Say", [pool](CallView&) { return Answer::Forward(pool); });
    ServerOptions options;
    options.UnaryChain = {RequestMetrics(), RequestTime()};
    options.StreamChain = {RequestMetrics()};
    gateway = startOrDie(std::move(options), std::move(forwarding));
  }
  std::unique_ptr<Server> peer;
  std::unique_ptr<Server> gateway;
};

// The first call starts both servers; later cases and repetitions reuse them. BM_Forward calls it
// ahead of its timed loop.
Setup& setup() {
  static Setup* s = new Setup();  // lives for the process, like the gateways
  return *s;
}

// One call's state, whose address doubles as its completion queue tag. gRPC writes the response
// and status here, so it stays on the heap until drive() has taken the tag and read the status.
struct Pending {
  grpc::ClientContext context;
  grpc::ByteBuffer response;
  grpc::Status status;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
  Clock::time_point start;
};

// Keeps `inFlight` calls outstanding on one channel and queue until `total` have completed.
void drive(const std::shared_ptr<grpc::Channel>& channel, int inFlight, int total,
           const grpc::ByteBuffer& request, std::vector<double>* latenciesUs, int* failures) {
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue cq;
  int started = 0;
  auto start = [&] {
    auto* p = new Pending;
    // The clock starts before the call is created, so the latency covers creating it as well as
    // waiting for its answer.
    p->start = Clock::now();
    p->reader = stub.PrepareUnaryCall(&p->context, "/gatewaytest.Echo/Say", request, &cq);
    p->reader->StartCall();
    p->reader->Finish(&p->response, &p->status, p);
    ++started;
  };
  // Fills the window; the loop below then starts a call after each completion. With inFlight 16
  // and total 10000, 16 calls start here and 9984 there.
  for (int i = 0; i < inFlight && started < total; ++i) {
    start();
  }
  int done = 0;
  void* tag;
  bool ok;
  while (done < total && cq.Next(&tag, &ok)) {
    auto* p = static_cast<Pending*>(tag);
    // Recorded before the status check, so failed calls count in the latencies and the call rate
    // too.
    latenciesUs->push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - p->start).count());
    if (!p->status.ok()) {
      ++*failures;
    }
    delete p;
    ++done;
    if (started < total) {
      start();
    }
  }
  // A completion queue must be shut down and drained before it is destroyed. The loop above has
  // taken the tag of every started call, so Next has nothing left to return.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

void BM_Forward(benchmark::State& state) {
  const bool throughGateway = state.range(0) == 1;
  const int inFlight = static_cast<int>(state.range(1));
  // At 64 in flight the work is split over 4 clients: each keeps 16 calls open and makes 10000.
  const int total = inFlight == 1 ? 5000 : 40000;
  auto& s = setup();
  int port = throughGateway ? s.gateway->Port() : s.peer->Port();
  // Several client connections and queues at 64 in flight, so that the client is not the limit.
  const int clients = inFlight == 1 ? 1 : 4;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < clients; ++i) {
    grpc::ChannelArguments args;
    // Without this, gRPC lets channels with the same target and arguments share one connection.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    channels.push_back(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                                 grpc::InsecureChannelCredentials(), args));
  }
  gatewaytest::EchoRequest r;
  r.set_text("a forwarded request of a typical size");
  r.set_count(7);
  r.mutable_note()->set_text("with a nested message");
  // Serialized once, outside the timing; the client threads all send the same read-only buffer.
  std::string bytes = r.SerializeAsString();
  grpc::Slice slice(bytes);
  grpc::ByteBuffer request(&slice, 1);

  std::vector<double> latencies;
  int failures = 0;
  double seconds = 0;
  for (auto _ : state) {
    // Each thread writes only its own element, so no lock is needed; the results are merged after
    // the joins.
    std::vector<std::vector<double>> perClient(clients);
    std::vector<int> failed(clients, 0);
    auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        drive(channels[c], inFlight / clients, total / clients, request, &perClient[c], &failed[c]);
      });
    }
    for (auto& t : threads) {
      t.join();
    }
    seconds += std::chrono::duration<double>(Clock::now() - begin).count();
    for (int c = 0; c < clients; ++c) {
      latencies.insert(latencies.end(), perClient[c].begin(), perClient[c].end());
      failures += failed[c];
    }
  }
  std::sort(latencies.begin(), latencies.end());
  // Takes the lower neighbouring rank of the sorted list, or 0 when it is empty. With 5000
  // latencies, pct(0.99) reads index 4949, from 0.99 * 4999 = 4949.01.
  auto pct = [&](double q) {
    return latencies.empty() ? 0 : latencies[static_cast<size_t>(q * (latencies.size() - 1))];
  };
  state.counters["calls_per_s"] = static_cast<double>(latencies.size()) / seconds;
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["failed"] = failures;
  state.SetLabel(throughGateway ? "through gateway" : "direct");
}

// One iteration is already a batch of 5000 or 40000 calls, so the count is fixed at 1. Real time
// is used because the calls run in other threads than the benchmark's own.
BENCHMARK(BM_Forward)
    ->ArgNames({"gateway", "in_flight"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 64})
    ->Args({1, 64})
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dmzproxy::gateway

int main(int argc, char** argv) {
  // Debian's abseil checks every lock for deadlock cycles; that taxes gRPC's locks.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
