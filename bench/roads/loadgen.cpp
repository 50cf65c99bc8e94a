// dmz-road-loadgen: the load generator of both gRPC roads. A gRPC C++ callback client that keeps N
// unary calls in flight (each completion starts the next call of its slot) over a few channels
// of their own connection, checks every call's gRPC status, and prints one JSON line:
//   {"calls":81234,"seconds":5.0,"callsPerSecond":16246.8,"p50us":61,"p99us":140,"maxus":900,
//    "errors":{"Unavailable":2},"firstErrors":{"Unavailable":"Socket closed"}}
// Only calls that start after the warm-up and end within the measured window count. With --once
// each slot makes one call, all at once, and the run ends with the last of them (a burst); every
// call counts, and "seconds" is the time to the last answer.
//
// The request is the path's request type, with ProxyInfo naming --service-id when the type has
// one (the outer road's routing), followed by 64 bytes of a field no schema defines (a small
// control call). --write-frame writes that request
// as one gRPC message frame to a file (h2load's body) and exits.
//
// Usage: dmz-road-loadgen --path /sfu.Sfu/StartEvent [--service-id ID]
//                          (--target HOST:PORT [--concurrency N] [--channels C] [--duration-ms D]
//                           [--warmup-ms W] [--mark FILE] [--once] | --write-frame FILE)
// --channels opens that many connections, also more than the calls in flight (the rest idle).
// --mark creates FILE.start and FILE.end when the measured window starts and ends.
// Exit status 0 when every counted call succeeded, 1 when any failed, 2 for a bad command line.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>

#include "pkg/metrics/grpcServerMetrics.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kUsage[] =
    "usage: dmz-road-loadgen --path /pkg.Service/Method [--service-id ID] (--target HOST:PORT "
    "[--concurrency N] [--channels C] [--duration-ms D] [--warmup-ms W] [--mark FILE] [--once] | "
    "--write-frame FILE)\n";

// The request of the method at `path`: ProxyInfo naming `id` when the type has one and `id` is
// given, then 64 bytes of field 1999. Empty for an unknown method.
std::string requestFor(const std::string& path, const std::string& id) {
  std::string name = path.substr(1);
  size_t slash = name.rfind('/');
  if (slash == std::string::npos) {
    return {};
  }
  name[slash] = '.';
  const auto* method = google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(name);
  if (method == nullptr) {
    return {};
  }
  std::unique_ptr<google::protobuf::Message> m(google::protobuf::MessageFactory::generated_factory()
                                                   ->GetPrototype(method->input_type())
                                                   ->New());
  const auto* field = method->input_type()->FindFieldByName("ProxyInfo");
  if (field != nullptr && !id.empty()) {
    auto* info = m->GetReflection()->MutableMessage(m.get(), field);
    info->GetReflection()->SetString(info, info->GetDescriptor()->FindFieldByName("ServiceID"), id);
  }
  // Field 1999, length-delimited: tag 0xfa 0x7c, length 64.
  return m->SerializeAsString() + std::string("\xfa\x7c\x40", 3) + std::string(64, 'x');
}

// `text` as a JSON string, quotes included.
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

struct Run;

// One call in flight at a time, started again from its own completion.
struct Slot {
  Run* run = nullptr;
  grpc::GenericStub* stub = nullptr;
  // The context of the call in flight and of the one before it: a context is released only
  // after its call's completion has returned.
  std::unique_ptr<grpc::ClientContext> current;
  std::unique_ptr<grpc::ClientContext> previous;
  grpc::ByteBuffer response;
  Clock::time_point started;
  std::vector<uint32_t> latenciesUs;        // counted calls only
  std::map<int, uint64_t> errors;           // counted calls only, by code
  std::map<int, std::string> firstMessage;  // the first failed call's message, by code

  void Start();
  void Done(const grpc::Status& status);
};

struct Run {
  std::string path;
  grpc::ByteBuffer request;
  Clock::time_point measureFrom;
  Clock::time_point measureUntil;
  bool once = false;  // set before the first call
  std::atomic<bool> stopping{false};
  std::mutex lock;  // orders the wake-up of idle
  std::condition_variable idle;
  std::atomic<size_t> active{0};
};

void Slot::Start() {
  previous = std::move(current);
  current = std::make_unique<grpc::ClientContext>();
  current->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  started = Clock::now();
  stub->UnaryCall(current.get(), run->path, grpc::StubOptions(), &run->request, &response,
                  [this](grpc::Status status) { Done(status); });
}

void Slot::Done(const grpc::Status& status) {
  auto ended = Clock::now();
  if (started >= run->measureFrom && ended <= run->measureUntil) {
    if (status.ok()) {
      latenciesUs.push_back(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(ended - started).count()));
    } else {
      const int code = static_cast<int>(status.error_code());
      if (errors[code]++ == 0) {
        firstMessage[code] = status.error_message();
      }
    }
  }
  if (!run->once && !run->stopping.load(std::memory_order_relaxed) && ended < run->measureUntil) {
    Start();
    return;
  }
  if (run->active.fetch_sub(1) == 1) {
    std::lock_guard<std::mutex> hold(run->lock);
    run->idle.notify_all();
  }
}

// Creates the empty file `base` + `suffix`, when a base is given: the measured window's start and
// end, for a watcher outside.
void mark(const std::string& base, const char* suffix) {
  if (!base.empty()) {
    std::ofstream(base + suffix).flush();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string target;
  std::string path;
  std::string serviceID;
  std::string frameFile;
  std::string markFile;
  long concurrency = 1;
  long channels = 4;
  long durationMs = 5000;
  long warmupMs = 1000;
  bool once = false;
  bool bad = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--once") {
      once = true;
      continue;
    }
    if (i + 1 == argc) {
      bad = true;
      break;
    }
    std::string value = argv[++i];
    if (arg == "--target") {
      target = value;
    } else if (arg == "--path") {
      path = value;
    } else if (arg == "--service-id") {
      serviceID = value;
    } else if (arg == "--write-frame") {
      frameFile = value;
    } else if (arg == "--concurrency") {
      concurrency = std::strtol(value.c_str(), nullptr, 10);
    } else if (arg == "--channels") {
      channels = std::strtol(value.c_str(), nullptr, 10);
    } else if (arg == "--duration-ms") {
      durationMs = std::strtol(value.c_str(), nullptr, 10);
    } else if (arg == "--warmup-ms") {
      warmupMs = std::strtol(value.c_str(), nullptr, 10);
    } else if (arg == "--mark") {
      markFile = value;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (bad || path.empty() || (target.empty() && frameFile.empty()) || concurrency <= 0 ||
      channels <= 0 || durationMs <= 0 || warmupMs < 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string request = requestFor(path, serviceID);
  if (request.empty()) {
    std::fprintf(stderr, "no method %s\n", path.c_str());
    return 2;
  }
  if (!frameFile.empty()) {
    // A gRPC message frame: not compressed, the length in 4 bytes big-endian, the message.
    std::string frame(5, '\0');
    for (int i = 0; i < 4; ++i) {
      frame[1 + i] = static_cast<char>((request.size() >> (8 * (3 - i))) & 0xff);
    }
    std::ofstream(frameFile, std::ios::binary) << frame << request;
    return 0;
  }

  std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
  for (long i = 0; i < channels; ++i) {
    grpc::ChannelArguments args;
    // A connection of its own per channel.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
      std::fprintf(stderr, "cannot connect to %s\n", target.c_str());
      return 1;
    }
    stubs.push_back(std::make_unique<grpc::GenericStub>(channel));
  }

  Run run;
  run.path = path;
  grpc::Slice slice(request);
  run.request = grpc::ByteBuffer(&slice, 1);
  run.once = once;
  auto begin = Clock::now();
  run.measureFrom = once ? begin : begin + std::chrono::milliseconds(warmupMs);
  run.measureUntil =
      once ? Clock::time_point::max() : run.measureFrom + std::chrono::milliseconds(durationMs);

  std::vector<Slot> slots(static_cast<size_t>(concurrency));
  run.active.store(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    slots[i].run = &run;
    slots[i].stub = stubs[i % stubs.size()].get();
    // Room for a few seconds of calls per slot without growing; less per slot when there are
    // thousands of slots.
    slots[i].latenciesUs.reserve(
        once ? 1 : std::clamp<size_t>((size_t{1} << 24) / slots.size(), 1024, size_t{1} << 16));
  }
  for (auto& s : slots) {
    s.Start();
  }
  if (!once) {
    std::this_thread::sleep_until(run.measureFrom);
    mark(markFile, ".start");
    std::this_thread::sleep_until(run.measureUntil);
    mark(markFile, ".end");
    run.stopping.store(true);
  }
  {
    std::unique_lock<std::mutex> hold(run.lock);
    run.idle.wait(hold, [&] { return run.active.load() == 0; });
  }
  const auto lastEnded = Clock::now();

  std::vector<uint32_t> all;
  std::map<int, uint64_t> errors;
  std::map<int, std::string> messages;
  for (auto& s : slots) {
    all.insert(all.end(), s.latenciesUs.begin(), s.latenciesUs.end());
    for (auto [code, n] : s.errors) {
      errors[code] += n;
      messages.emplace(code, s.firstMessage[code]);
    }
  }
  std::sort(all.begin(), all.end());
  auto quantile = [&](double q) -> uint32_t {
    if (all.empty()) {
      return 0;
    }
    size_t index = static_cast<size_t>(q * static_cast<double>(all.size() - 1) + 0.5);
    return all[index];
  };
  double seconds = once ? std::chrono::duration<double>(lastEnded - begin).count()
                        : static_cast<double>(durationMs) / 1000.0;
  uint64_t failed = 0;
  std::string errorText;
  std::string messageText;
  for (auto [code, n] : errors) {
    failed += n;
    const std::string name = dmzproxy::metrics::CodeName(static_cast<grpc::StatusCode>(code));
    errorText +=
        std::string(errorText.empty() ? "" : ",") + "\"" + name + "\":" + std::to_string(n);
    messageText += std::string(messageText.empty() ? "" : ",") + "\"" + name +
                   "\":" + jsonString(messages[code]);
  }
  std::printf(
      "{\"calls\":%zu,\"seconds\":%.3f,\"callsPerSecond\":%.1f,\"p50us\":%u,\"p99us\":%u,"
      "\"maxus\":%u,\"errors\":{%s},\"firstErrors\":{%s}}\n",
      all.size(), seconds, static_cast<double>(all.size()) / seconds, quantile(0.50),
      quantile(0.99), quantile(1.0), errorText.c_str(), messageText.c_str());
  std::fflush(stdout);
  // Channels and calls are left to the process's end.
  std::_Exit(failed == 0 ? 0 : 1);
}
