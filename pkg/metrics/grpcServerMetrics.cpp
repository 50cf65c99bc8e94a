/*
 * Counts gRPC calls and messages in Prometheus counters labelled by call type, service and method.
 * A counting method first finds the Series of its type and path under a reader-writer lock, then
 * increments through a counter pointer cached in that Series, so labels are built and the
 * Prometheus family is searched mainly on first use. The registry, the metrics object and its
 * families are never freed, which is why plain pointers and references to them can be kept and
 * used after the lock is released.
 */
#include "pkg/metrics/grpcServerMetrics.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>

namespace dmzproxy::metrics {

namespace {

// Exact texts: dashboards match on them.
constexpr std::array<const char*, 17> kCodeNames = {
    "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated",
};

// Gives the grpc_type label. The switch has no default, so a compiler can warn when a new
// enumerator is not handled.
const char* typeName(GRPCType type) {
  switch (type) {
    case GRPCType::Unary:
      return "unary";
    case GRPCType::ClientStream:
      return "client_stream";
    case GRPCType::ServerStream:
      return "server_stream";
    case GRPCType::BidiStream:
      return "bidi_stream";
  }
  // Reached only by a value that is none of the enumerators.
  return "unary";
}

// "/pkg.Service/Method" -> {"pkg.Service", "Method"}; no slash after the service: both "unknown".
std::pair<std::string, std::string> splitMethod(std::string_view fullMethod) {
  if (!fullMethod.empty() && fullMethod.front() == '/') {
    fullMethod.remove_prefix(1);
  }
  // The leading slash is gone, so this finds the one after the service. Further slashes stay in
  // the method: "/a.B/C/D" gives "a.B" and "C/D".
  const size_t slash = fullMethod.find('/');
  if (slash == std::string_view::npos) {
    return {"unknown", "unknown"};
  }
  return {std::string(fullMethod.substr(0, slash)), std::string(fullMethod.substr(slash + 1))};
}

// Together with std::equal_to<> this lets the maps be searched by string_view, so finding a known
// method allocates no string.
struct StringHash {
  using is_transparent = void;
  // A std::string key and a string_view of the same text hash alike, which that search relies on.
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

prometheus::Registry& ProcessRegistry() {
  // Never destroyed: serving threads may still count while the process exits.
  static auto* registry = new prometheus::Registry();
  return *registry;
}

// The table is indexed by the numeric code: 5 gives "NotFound", while 17 is past its end and gives
// "Code(17)".
std::string CodeName(grpc::StatusCode code) {
  const int n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(kCodeNames.size())) {
    return kCodeNames[n];
  }
  return "Code(" + std::to_string(n) + ")";
}

// The series of one method and call type, each made on its first use. Counters live as long as
// their family, which lives for the process.
struct Series {
  // Filled in under the write lock before another thread can find the Series, and not changed
  // afterwards, so it is read without a lock.
  prometheus::Labels labels;  // grpc_type, grpc_service, grpc_method
  // Null in this and the pointers below means that the counter has not been looked up yet.
  std::atomic<prometheus::Counter*> started{nullptr};
  std::atomic<prometheus::Counter*> received{nullptr};
  std::atomic<prometheus::Counter*> sent{nullptr};
  // Indexed by status code, one slot for each name in kCodeNames.
  std::array<std::atomic<prometheus::Counter*>, kCodeNames.size()> handled{};
};

struct GRPCServerMetrics::Families {
  prometheus::Family<prometheus::Counter>& started;
  prometheus::Family<prometheus::Counter>& handled;
  prometheus::Family<prometheus::Counter>& received;
  prometheus::Family<prometheus::Counter>& sent;

  // Keyed by call type, then by full method path. Paths reaching here are the served methods
  // only (unknown ones are answered before counting), so the maps stay small.
  std::shared_mutex lock;
  // The outer index is the number of the GRPCType, so the size must grow with that enum. The maps
  // own each Series through a pointer and entries are not erased, so a reference from find() stays
  // valid while a map grows.
  std::array<std::unordered_map<std::string, std::unique_ptr<Series>, StringHash, std::equal_to<>>,
             4>
      series;

  // Returns the Series of this type and path, making it if needed. The lock is released on return;
  // the caller works on the Series through its atomics and its fixed labels.
  Series& find(GRPCType type, std::string_view fullMethod) {
    auto& byMethod = series[static_cast<size_t>(type)];
    {
      // The usual case: the method is known, and many calls can search at the same time.
      std::shared_lock<std::shared_mutex> read(lock);
      auto it = byMethod.find(fullMethod);
      if (it != byMethod.end()) {
        return *it->second;
      }
    }
    // Between the two locks another thread may have added the same method. The map is therefore
    // searched again, and only a slot that is still empty is filled.
    std::unique_lock<std::shared_mutex> write(lock);
    auto& slot = byMethod[std::string(fullMethod)];
    if (!slot) {
      slot = std::make_unique<Series>();
      auto [service, method] = splitMethod(fullMethod);
      slot->labels = {{"grpc_type", typeName(type)},
                      {"grpc_service", std::move(service)},
                      {"grpc_method", std::move(method)}};
    }
    return *slot;
  }

  // Family::Add returns the existing counter for equal labels, so a race only repeats a lookup.
  static void increment(std::atomic<prometheus::Counter*>& cached,
                        prometheus::Family<prometheus::Counter>& family,
                        const prometheus::Labels& labels) {
    // Acquire pairs with the release below: a thread that sees the pointer also sees the finished
    // counter behind it.
    prometheus::Counter* counter = cached.load(std::memory_order_acquire);
    if (counter == nullptr) {
      counter = &family.Add(labels);
      cached.store(counter, std::memory_order_release);
    }
    counter->Increment();
  }
};

GRPCServerMetrics& GRPCServerMetrics::Get() {
  static auto* metrics = new GRPCServerMetrics();
  return *metrics;
}

GRPCServerMetrics::GRPCServerMetrics() {
  auto& registry = ProcessRegistry();
  // The initializers follow the members' order: started, handled, received, sent, then the lock
  // and the maps. Started and handled swapped would still compile, as all four have the same type.
  // The object is built in place because its mutex can be neither copied nor moved.
  families = new Families{
      prometheus::BuildCounter()
          .Name("grpc_server_started_total")
          .Help("Total number of RPCs started on the server.")
          .Register(registry),
      prometheus::BuildCounter()
          .Name("grpc_server_handled_total")
          .Help("Total number of RPCs completed on the server, regardless of success or failure.")
          .Register(registry),
      prometheus::BuildCounter()
          .Name("grpc_server_msg_received_total")
          .Help("Total number of RPC stream messages received on the server.")
          .Register(registry),
      prometheus::BuildCounter()
          .Name("grpc_server_msg_sent_total")
          .Help("Total number of gRPC stream messages sent by the server.")
          .Register(registry),
      {},
      {},
  };
}

void GRPCServerMetrics::Started(GRPCType type, std::string_view fullMethod) {
  Series& s = families->find(type, fullMethod);
  Families::increment(s.started, families->started, s.labels);
}

void GRPCServerMetrics::MsgReceived(GRPCType type, std::string_view fullMethod) {
  Series& s = families->find(type, fullMethod);
  Families::increment(s.received, families->received, s.labels);
}

void GRPCServerMetrics::MsgSent(GRPCType type, std::string_view fullMethod) {
  Series& s = families->find(type, fullMethod);
  Families::increment(s.sent, families->sent, s.labels);
}

// Has its own form of increment() because the counter also depends on the status code, with one
// cached pointer for each code.
void GRPCServerMetrics::Handled(GRPCType type, std::string_view fullMethod, grpc::StatusCode code) {
  Series& s = families->find(type, fullMethod);
  const int n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(s.handled.size())) {
    prometheus::Counter* counter = s.handled[n].load(std::memory_order_acquire);
    if (counter == nullptr) {
      // A copy, since the Series' own labels are shared by all its counters and must not gain
      // grpc_code.
      prometheus::Labels labels = s.labels;
      labels.emplace("grpc_code", kCodeNames[n]);
      counter = &families->handled.Add(labels);
      // Threads that race here store the same pointer, because equal labels give the same counter.
      s.handled[n].store(counter, std::memory_order_release);
    }
    counter->Increment();
    return;
  }
  // A code outside the table has no slot to be cached in, so each such call builds its labels and
  // searches the family. Code 42 is counted under grpc_code "Code(42)".
  prometheus::Labels labels = s.labels;
  labels.emplace("grpc_code", CodeName(code));
  families->handled.Add(labels).Increment();
}

}  // namespace dmzproxy::metrics
