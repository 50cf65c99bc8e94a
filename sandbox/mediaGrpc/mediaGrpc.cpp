/*
 * Runs a generic gRPC server in which each worker thread has its own completion queue and each
 * call is a small state machine that serves as its own queue tag. Start builds the server, posts
 * waiting calls on the queues and then starts the workers, which pass each completion to the call
 * behind the tag. A call reads its request, picks its answer, records what arrived, waits if
 * scripted to, and answers. The engine holds the shared state: the script, the record, and the
 * count of running calls that Shutdown waits on before it stops the queues.
 */
#include "sandbox/mediaGrpc/mediaGrpc.h"

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <grpcpp/alarm.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

namespace dmzproxy::sandbox {

namespace {

// Requests waiting for calls on each queue; each accepted call posts its replacement at once.
constexpr int kPendingPerQueue = 16;

// The affinity mask comes first because the process may be pinned: on 2 of 16 cores this gives 2.
// The fallback may report 0 for an unknown count, which would leave the server without queues,
// hence at least 1.
size_t coresAllowed() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<size_t>(CPU_COUNT(&set));
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

std::string bytesOf(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) {
    return out;
  }
  for (const auto& s : slices) {
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return out;
}

}  // namespace

namespace detail {

class MediaEngine final {
 public:
  explicit MediaEngine(MediaGrpcOptions options)
      : options(options), threads(options.Threads > 0 ? options.Threads : coresAllowed()) {}

  // Shared, not copied: an answer may be megabytes, and every call of its path sends it.
  std::shared_ptr<const ScriptedAnswer> AnswerFor(const std::string& path) const {
    static const auto none = std::make_shared<const ScriptedAnswer>();
    // Lookups on different workers share the lock. The returned pointer keeps its answer alive
    // even after SetAnswer has replaced the map entry.
    std::shared_lock<std::shared_mutex> lock(scriptLock);
    auto it = script.find(path);
    if (it == script.end()) {
      it = script.find("*");
    }
    return it == script.end() ? none : it->second;
  }

  void Record(ReceivedCall call) {
    // The hook runs outside callsLock, so it may use Calls or ClearCalls without deadlock, and
    // before the call is stored, so once WaitForCalls counts a call its hook has returned. Several
    // workers may run it at the same time.
    if (onCall) {
      onCall(call);
    }
    if (!options.Record) {
      return;
    }
    std::lock_guard<std::mutex> lock(callsLock);
    calls.push_back(std::move(call));
    callsChanged.notify_all();
  }

  void CallStarted() { liveCalls.fetch_add(1); }
  void CallEnded() {
    // fetch_sub returns the count before the subtraction, so 1 means the last running call has
    // ended. Taking liveLock before the notify keeps the wake-up from falling between Shutdown's
    // test of the count and its sleep.
    if (liveCalls.fetch_sub(1) == 1) {
      std::lock_guard<std::mutex> lock(liveLock);
      liveChanged.notify_all();
    }
  }

  // Set at construction, then read-only.
  const MediaGrpcOptions options;
  const size_t threads;
  std::function<void(const ReceivedCall&)> onCall;  // set before Start

  mutable std::shared_mutex scriptLock;  // guards script
  std::map<std::string, std::shared_ptr<const ScriptedAnswer>> script;

  mutable std::mutex callsLock;  // guards calls
  mutable std::condition_variable callsChanged;
  std::vector<ReceivedCall> calls;

  grpc::AsyncGenericService generic;
  std::unique_ptr<grpc::Server> server;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues;
  std::vector<std::thread> workers;
  int port = 0;
  bool started = false;

  std::atomic<size_t> liveCalls{0};
  std::mutex liveLock;  // orders the wake-ups of liveChanged
  std::condition_variable liveChanged;
  std::once_flag shutdownOnce;
};

// One call: the tag it hands to its queue, advanced one step per completion; it deletes itself
// after its last completion.
class MediaCall final {
 public:
  MediaCall(MediaEngine& engine, grpc::ServerCompletionQueue* cq) : engine(engine), cq(cq) {}

  // Both queue arguments are the same, so the arrival and the later completions of a call come out
  // of one queue and reach one worker. That is why the fields below need no lock.
  void Request() { engine.generic.RequestCall(&context, &stream, cq, cq, this); }

  void Proceed(bool ok) {
    switch (step) {
      case Step::Requested:
        if (!ok) {
          delete this;  // shutting down
          return;
        }
        engine.CallStarted();
        (new MediaCall(engine, cq))->Request();
        onRequested();
        return;
      case Step::Reading:
        onRead(ok);
        return;
      case Step::Delayed:
        respond();
        return;
      case Step::Finishing:
        engine.CallEnded();
        delete this;
        return;
    }
  }

 private:
  enum class Step { Requested, Reading, Delayed, Finishing };

  void onRequested() {
    // gRPC reports a call without a deadline as the latest time point, which must not be turned
    // into a huge number of milliseconds. The rest is measured before the read, so a slow request
    // body does not shorten it.
    auto deadline = context.deadline();
    if (deadline != std::chrono::system_clock::time_point::max()) {
      deadlineMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::system_clock::now())
                       .count();
    }
    step = Step::Reading;
    stream.Read(&request, this);
  }

  void onRead(bool ok) {
    ReceivedCall call;
    call.Path = context.method();
    if (ok) {
      call.Request = bytesOf(request);
    }
    for (const auto& [key, value] : context.client_metadata()) {
      call.Metadata.emplace_back(std::string(key.data(), key.size()),
                                 std::string(value.data(), value.size()));
    }
    call.DeadlineMs = deadlineMs;
    // Looked up before Record, which takes the call away and runs the hook: a hook that calls
    // SetAnswer changes the answers of later calls, not of this one.
    answer = engine.AnswerFor(call.Path);
    engine.Record(std::move(call));
    // A zero or negative delay answers at once. Otherwise the alarm posts this same tag on the
    // call's queue when the time is up, and the worker serves other calls meanwhile.
    if (answer->DelayMs > 0) {
      step = Step::Delayed;
      alarm.Set(cq, std::chrono::system_clock::now() + std::chrono::milliseconds(answer->DelayMs),
                this);
      return;
    }
    respond();
  }

  void respond() {
    for (const auto& [key, value] : answer->Headers) {
      context.AddInitialMetadata(key, value);
    }
    for (const auto& [key, value] : answer->Trailers) {
      context.AddTrailingMetadata(key, value);
    }
    step = Step::Finishing;
    if (answer->Code == grpc::StatusCode::OK) {
      grpc::Slice slice;
      if (!answer->Response.empty()) {
        // The response's bytes are sent from the script itself, which the slice keeps alive.
        auto* kept = new std::shared_ptr<const ScriptedAnswer>(answer);
        slice = grpc::Slice(
            const_cast<char*>(answer->Response.data()), answer->Response.size(),
            [](void* p) { delete static_cast<std::shared_ptr<const ScriptedAnswer>*>(p); }, kept);
      }
      // With an empty Response the slice is empty too, but the buffer still makes one message of
      // zero bytes, which a unary caller needs along with OK.
      grpc::ByteBuffer response(&slice, 1);
      stream.WriteAndFinish(response, grpc::WriteOptions(), grpc::Status::OK, this);
      return;
    }
    stream.Finish(grpc::Status(answer->Code, answer->Message, answer->Details), this);
  }

  MediaEngine& engine;
  grpc::ServerCompletionQueue* const cq;
  Step step = Step::Requested;
  grpc::GenericServerContext context;
  grpc::GenericServerAsyncReaderWriter stream{&context};
  grpc::ByteBuffer request;
  std::optional<int64_t> deadlineMs;
  std::shared_ptr<const ScriptedAnswer> answer;
  grpc::Alarm alarm;
};

}  // namespace detail

MediaGrpc::MediaGrpc(MediaGrpcOptions options)
    : engine(std::make_unique<detail::MediaEngine>(options)) {}

MediaGrpc::~MediaGrpc() { Shutdown(); }

Status MediaGrpc::Start(const std::string& address) {
  auto& e = *engine;
  if (e.started) {
    return Status::Error("already started");
  }
  e.started = true;
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &e.port);
  builder.RegisterAsyncGenericService(&e.generic);
  for (size_t i = 0; i < e.threads; ++i) {
    e.queues.push_back(builder.AddCompletionQueue());
  }
  // Fills in the port: the one actually bound when the address asked for port 0, or 0 when the
  // bind failed. The queues have to be added before this.
  e.server = builder.BuildAndStart();
  if (!e.server || e.port == 0) {
    if (e.server) {
      e.server->Shutdown();
    }
    // gRPC requires a queue to be shut down and drained before it is destroyed. No call has been
    // posted yet, so the tags need no handling.
    for (auto& q : e.queues) {
      q->Shutdown();
      void* tag;
      bool ok;
      while (q->Next(&tag, &ok)) {
      }
    }
    e.server.reset();
    e.queues.clear();
    e.port = 0;
    return Status::Error("cannot listen on " + address);
  }
  for (auto& q : e.queues) {
    for (int k = 0; k < kPendingPerQueue; ++k) {
      (new detail::MediaCall(e, q.get()))->Request();
    }
  }
  for (auto& q : e.queues) {
    e.workers.emplace_back([cq = q.get()] {
      void* tag;
      bool ok;
      while (cq->Next(&tag, &ok)) {
        static_cast<detail::MediaCall*>(tag)->Proceed(ok);
      }
    });
  }
  return OkStatus();
}

int MediaGrpc::Port() const { return engine->port; }

void MediaGrpc::SetAnswer(const std::string& path, ScriptedAnswer answer) {
  std::unique_lock<std::shared_mutex> lock(engine->scriptLock);
  engine->script[path] = std::make_shared<const ScriptedAnswer>(std::move(answer));
}

void MediaGrpc::OnCall(std::function<void(const ReceivedCall&)> onCall) {
  engine->onCall = std::move(onCall);
}

std::vector<ReceivedCall> MediaGrpc::Calls() const {
  std::lock_guard<std::mutex> lock(engine->callsLock);
  return engine->calls;
}

bool MediaGrpc::WaitForCalls(size_t count, std::chrono::milliseconds timeout) const {
  // The condition is tested before the first sleep, so calls already recorded count and a count of
  // 0 returns true at once. ClearCalls makes the count start again. With Record off nothing is
  // stored, so a positive count times out.
  std::unique_lock<std::mutex> lock(engine->callsLock);
  return engine->callsChanged.wait_for(lock, timeout,
                                       [&] { return engine->calls.size() >= count; });
}

void MediaGrpc::ClearCalls() {
  std::lock_guard<std::mutex> lock(engine->callsLock);
  engine->calls.clear();
}

void MediaGrpc::Shutdown() {
  auto& e = *engine;
  std::call_once(e.shutdownOnce, [&e] {
    if (!e.server) {
      return;
    }
    // A deadline of now cancels the calls still running at once.
    e.server->Shutdown(std::chrono::system_clock::now());
    {
      // Delayed calls still answer on their queue, so the queues stop only after the last call.
      std::unique_lock<std::mutex> lock(e.liveLock);
      e.liveChanged.wait(lock, [&e] { return e.liveCalls.load() == 0; });
    }
    // Each worker's Next returns false once its queue is shut down and empty, which ends its loop
    // and lets the join below return.
    for (auto& q : e.queues) {
      q->Shutdown();
    }
    for (auto& w : e.workers) {
      w.join();
    }
  });
}

}  // namespace dmzproxy::sandbox
