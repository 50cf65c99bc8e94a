#include "pkg/gateway/server.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <google/protobuf/message.h>
#include <grpc/slice.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "pkg/gateway/channelPool.h"
#include "pkg/gateway/limits.h"
#include "pkg/gateway/textForm.h"
#include "pkg/utils/listenTCP.h"

namespace dmzproxy::gateway {

// Exact texts: callers match on them.
namespace {
constexpr std::string_view kUnmarshalUnary = "grpc: error unmarshalling request: ";
// A received message that does not decode: a streaming call's request, a forwarded reply.
constexpr std::string_view kUnmarshalReceived = "grpc: failed to unmarshal the received message: ";
constexpr std::string_view kNoRequest = "no request message";
// gRPC C++'s own client says so of an OK unary call without a reply.
constexpr std::string_view kNoReply = "No message returned for unary request";
constexpr std::string_view kHandlerFailed = "internal error";
// Requests waiting for calls on each queue; each accepted call posts its replacement at once.
constexpr int kPendingPerQueue = 8;
// A forwarded reply at least this large is copied into one buffer of its own before it is sent.
// As received, its pieces keep the upstream connection's read buffers alive, other replies'
// bytes included, for as long as its caller takes to read it; small replies are not worth it.
constexpr size_t kCompactedReplyBytes = 64 * 1024;

// `bytes` in one buffer of exactly its size.
grpc::ByteBuffer compacted(const grpc::ByteBuffer& bytes) {
  std::vector<grpc::Slice> slices;
  if (!bytes.Dump(&slices).ok()) {
    return bytes;
  }
  grpc_slice whole = grpc_slice_malloc(bytes.Length());
  uint8_t* out = GRPC_SLICE_START_PTR(whole);
  for (const grpc::Slice& slice : slices) {
    std::memcpy(out, slice.begin(), slice.size());
    out += slice.size();
  }
  grpc::Slice kept(whole, grpc::Slice::STEAL_REF);
  return grpc::ByteBuffer(&kept, 1);
}
}  // namespace

namespace detail {

grpc::ByteBuffer Encode(const google::protobuf::Message& message);  // call.cpp

class Engine final {
 public:
  explicit Engine(ServerOptions options)
      : options(std::move(options)),
        threads(this->options.Threads > 0 ? this->options.Threads : DefaultThreadCount()),
        replies(this->options.Replies ? this->options.Replies : std::make_shared<ReplyBudget>()) {}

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

// One call: the tag it hands to its queue, advanced one step per completion. At most one
// operation of a call is outstanding at any time; it deletes itself after its last completion.
class ServerCall final {
 public:
  ServerCall(Engine& engine, size_t queueIndex)
      : engine(engine), queueIndex(queueIndex), cq(engine.queues[queueIndex].get()) {
    engine.CallStarted();
  }

  void Request() {
    engine.generic.RequestCall(&context, &stream, cq, cq, this);
    outstanding = true;
  }

  // Advances the call by one completion. A step that throws costs only its call: it ends with
  // Internal at once, or at its next completion when it has an operation outstanding. Never
  // throws.
  void Proceed(bool ok) noexcept {
    outstanding = false;
    try {
      if (broken) {
        endBroken();
        return;
      }
      advance(ok);
    } catch (const std::exception& e) {
      stepFailed(e.what());
    } catch (...) {
      stepFailed("unknown exception");
    }
  }

 private:
  enum class Step { Requested, ReadingUnary, ReadingStream, Upstream, Writing, Finishing };

  void advance(bool ok) {
    switch (step) {
      case Step::Requested:
        onRequested(ok);
        return;
      case Step::ReadingUnary:
        onUnaryRead(ok);
        return;
      case Step::ReadingStream:
        onStreamRead(ok);
        return;
      case Step::Upstream:
        onUpstream();
        return;
      case Step::Writing:
        onWritten(ok);
        return;
      case Step::Finishing:
        destroy();
        return;
    }
  }

  // Counted out only once every member is gone: the charge, the call, the queue's last use.
  void destroy() noexcept {
    Engine& owner = engine;
    delete this;
    owner.CallEnded();
  }

  void stepFailed(const char* reason) noexcept {
    engine.StepFailed(reason);
    if (outstanding) {
      broken = true;
    } else {
      endBroken();
    }
  }

  // Ends a call whose step threw, now that none of its operations is outstanding: the chain's
  // After sees Internal once, unless it has run already, and so does the caller.
  void endBroken() noexcept {
    forwarding.Release();
    charge.Release();
    if (finished || !accepted) {
      destroy();
      return;
    }
    const grpc::Status failed(grpc::StatusCode::INTERNAL, std::string(kHandlerFailed));
    try {
      if (view && !afterRan) {
        runAfter(view->Method().Kind == MethodKind::Unary ? engine.options.UnaryChain
                                                          : engine.options.StreamChain,
                 failed);
      }
      finish(failed);
    } catch (...) {
      // Nothing was posted: no completion will come for this call.
      destroy();
    }
  }

  void onRequested(bool ok) {
    if (!ok) {
      destroy();  // the server is shutting down
      return;
    }
    accepted = true;
    (new ServerCall(engine, queueIndex))->Request();
    dispatch();
  }

  void dispatch() {
    std::string_view path = context.method();
    if (path.starts_with('/')) {
      path.remove_prefix(1);
    }
    size_t slash = path.rfind('/');
    std::string_view serviceName = slash == std::string_view::npos ? path : path.substr(0, slash);
    const Service* found = slash == std::string_view::npos ? nullptr : engine.Find(serviceName);
    if (found == nullptr) {
      finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                          "unknown service " + std::string(serviceName)));
      return;
    }
    std::string_view methodName = path.substr(slash + 1);
    const MethodEntry* method = found->Table().Find(methodName);
    if (method == nullptr) {
      finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                          "unknown method " + std::string(methodName) + " for service " +
                              std::string(serviceName)));
      return;
    }
    service = found;
    view.emplace(CallView(&found->Table(), method, &context, &requestBytes, queueIndex));
    if (method->Kind == MethodKind::Unary) {
      step = Step::ReadingUnary;
      stream.Read(&requestBytes, this);
      outstanding = true;
      return;
    }
    // A server-streaming call: the chain runs first, then its one request is read and decoded,
    // also for the default answer, so a malformed request is refused and counted either way.
    runBefore(engine.options.StreamChain);
    streamHandler = service->StreamHandlerOf(*method);
    step = Step::ReadingStream;
    stream.Read(&requestBytes, this);
    outstanding = true;
  }

  // Decodes the request into a fresh message; the error's reason otherwise.
  std::optional<std::string> decode(bool ok) {
    if (!ok) {
      return std::string(kNoRequest);
    }
    auto decoded = Decode(*view->Method().RequestPrototype, requestBytes);
    if (!decoded.ok()) {
      return decoded.status().message();
    }
    request = std::move(*decoded);
    view->request = request.get();
    return std::nullopt;
  }

  void onUnaryRead(bool ok) {
    if (auto reason = decode(ok)) {
      finish(grpc::Status(grpc::StatusCode::INTERNAL, std::string(kUnmarshalUnary) + *reason));
      return;
    }
    runBefore(engine.options.UnaryChain);
    const UnaryHandler* handler = service->UnaryHandlerOf(view->Method());
    if (handler == nullptr) {
      completeUnary(nullptr, UnimplementedStatus(view->Method()));
      return;
    }
    Answer answer = callUnary(*handler);
    switch (answer.kind) {
      case Answer::Kind::Reply:
        completeUnary(&answer.bytes, grpc::Status::OK);
        return;
      case Answer::Kind::Fail:
        completeUnary(nullptr, answer.status);
        return;
      case Answer::Kind::Forward:
        startForward(answer);
        return;
    }
  }

  Answer callUnary(const UnaryHandler& handler) {
    try {
      return handler(*view);
    } catch (const std::exception& e) {
      engine.LogError("gRPC handler of {} failed: {}", view->Method().FullPath, e.what());
    } catch (...) {
      engine.LogError("gRPC handler of {} failed", view->Method().FullPath);
    }
    return Answer::Fail(grpc::Status(grpc::StatusCode::INTERNAL, std::string(kHandlerFailed)));
  }

  void startForward(Answer& answer) {
    // A caller that has not read what it holds gets no new upstream answer to hold.
    if (grpc::Status admitted =
            engine.replies->StartForward(context.peer(), context.c_call(), forwarding);
        !admitted.ok()) {
      completeUnary(nullptr, admitted);
      return;
    }
    // Deadline and cancellation only; metadata goes with the call only through the chain.
    client =
        grpc::ClientContext::FromServerContext(context, grpc::PropagationOptions()
                                                            .disable_census_stats_propagation()
                                                            .disable_census_tracing_propagation());
    for (const auto& [key, value] : view->Values().OutgoingMetadata) {
      client->AddMetadata(key, value);
    }
    pool = std::move(answer.pool);
    onResult = std::move(answer.onResult);
    const grpc::ByteBuffer* out = &requestBytes;
    grpc::ByteBuffer changed;
    if (answer.encodeRequest) {
      changed = Encode(*request);
      out = &changed;
    }
    upstream =
        pool->Stub(queueIndex).PrepareUnaryCall(client.get(), view->Method().FullPath, *out, cq);
    upstream->StartCall();
    step = Step::Upstream;
    upstream->Finish(&responseBytes, &upstreamStatus, this);
    outstanding = true;
  }

  void onUpstream() {
    // A check and the hook's view only: the caller gets the peer's bytes as they came.
    std::unique_ptr<google::protobuf::Message> reply;
    if (upstreamStatus.ok()) {
      reply = decodeReply();
    }
    const grpc::ByteBuffer* response = upstreamStatus.ok() ? &responseBytes : nullptr;
    if (onResult) {
      try {
        onResult(*view, ForwardResult{response, reply.get(), upstreamStatus});
      } catch (const std::exception& e) {
        engine.LogError("gRPC forward hook of {} failed: {}", view->Method().FullPath, e.what());
      } catch (...) {
        engine.LogError("gRPC forward hook of {} failed", view->Method().FullPath);
      }
    }
    completeUnary(response, upstreamStatus);
  }

  // The peer's OK reply decoded as the method's response type, the check that a typed client
  // makes; otherwise null, with upstreamStatus made the Internal status that such a client gives.
  std::unique_ptr<google::protobuf::Message> decodeReply() {
    if (!responseBytes.Valid()) {
      upstreamStatus = grpc::Status(grpc::StatusCode::INTERNAL, std::string(kNoReply));
      return nullptr;
    }
    auto decoded = Decode(*view->Method().ResponsePrototype, responseBytes);
    if (!decoded.ok()) {
      upstreamStatus = grpc::Status(grpc::StatusCode::INTERNAL,
                                    std::string(kUnmarshalReceived) + decoded.status().message());
      return nullptr;
    }
    return std::move(*decoded);
  }

  void completeUnary(const grpc::ByteBuffer* response, grpc::Status status) {
    forwarding.Release();
    if (status.ok() && response != nullptr) {
      // Held until the reply has been sent: the completion of WriteAndFinish.
      status =
          engine.replies->TryCharge(context.peer(), response->Length(), context.c_call(), charge);
      if (status.ok() && response == &responseBytes &&
          responseBytes.Length() >= kCompactedReplyBytes) {
        responseBytes = compacted(responseBytes);
      }
    }
    runAfter(engine.options.UnaryChain, status);
    step = Step::Finishing;
    if (status.ok() && response != nullptr) {
      stream.WriteAndFinish(*response, grpc::WriteOptions(), status, this);
    } else {
      stream.Finish(status, this);
    }
    outstanding = finished = true;
    // gRPC holds what it sends; what this call no longer needs goes now, not once the caller
    // has taken the answer.
    responseBytes.Clear();
    requestBytes.Clear();
    request.reset();
  }

  void onStreamRead(bool ok) {
    if (auto reason = decode(ok)) {
      completeStream(
          grpc::Status(grpc::StatusCode::INTERNAL, std::string(kUnmarshalReceived) + *reason));
      return;
    }
    for (const auto& link : engine.options.StreamChain) {
      guarded([&] { link->MessageReceived(*view); });
    }
    if (streamHandler == nullptr) {
      completeStream(UnimplementedStatus(view->Method()));
      return;
    }
    StreamAnswer answer;
    try {
      answer = (*streamHandler)(*view);
    } catch (const std::exception& e) {
      engine.LogError("gRPC handler of {} failed: {}", view->Method().FullPath, e.what());
      answer = {{}, grpc::Status(grpc::StatusCode::INTERNAL, std::string(kHandlerFailed))};
    } catch (...) {
      engine.LogError("gRPC handler of {} failed", view->Method().FullPath);
      answer = {{}, grpc::Status(grpc::StatusCode::INTERNAL, std::string(kHandlerFailed))};
    }
    pending = std::move(answer.Messages);
    finalStatus = std::move(answer.Status);
    writeNext();
  }

  void writeNext() {
    if (nextWrite < pending.size()) {
      grpc::Status charged = engine.replies->TryCharge(context.peer(), pending[nextWrite].Length(),
                                                       context.c_call(), charge);
      if (!charged.ok()) {
        completeStream(charged);
        return;
      }
      step = Step::Writing;
      stream.Write(pending[nextWrite], this);
      outstanding = true;
      return;
    }
    completeStream(finalStatus);
  }

  void onWritten(bool ok) {
    charge.Release();
    if (!ok) {
      // The caller is gone; the status only reaches the chain.
      completeStream(grpc::Status(grpc::StatusCode::CANCELLED, "context canceled"));
      return;
    }
    for (const auto& link : engine.options.StreamChain) {
      guarded([&] { link->MessageSent(*view); });
    }
    ++nextWrite;
    writeNext();
  }

  void completeStream(const grpc::Status& status) {
    runAfter(engine.options.StreamChain, status);
    finish(status);
  }

  void finish(const grpc::Status& status) {
    step = Step::Finishing;
    stream.Finish(status, this);
    outstanding = finished = true;
  }

  void runBefore(const Chain& chain) {
    for (const auto& link : chain) {
      guarded([&] { link->Before(*view); });
    }
  }

  void runAfter(const Chain& chain, const grpc::Status& status) {
    afterRan = true;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      guarded([&] { (*it)->After(*view, status); });
    }
  }

  // Links never fail by contract; one that throws anyway is logged and skipped.
  template <typename F>
  void guarded(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      engine.LogError("gRPC interceptor on {} failed: {}", view->Method().FullPath, e.what());
    } catch (...) {
      engine.LogError("gRPC interceptor on {} failed", view->Method().FullPath);
    }
  }

  Engine& engine;
  const size_t queueIndex;
  grpc::ServerCompletionQueue* const cq;
  Step step = Step::Requested;
  bool accepted = false;     // gRPC has given this object a call
  bool outstanding = false;  // an operation is posted and its completion has not come yet
  bool finished = false;     // the call's status is posted
  bool broken = false;       // a step threw while an operation was outstanding
  bool afterRan = false;     // the chain's After has run

  grpc::GenericServerContext context;
  grpc::GenericServerAsyncReaderWriter stream{&context};
  grpc::ByteBuffer requestBytes;
  std::unique_ptr<google::protobuf::Message> request;
  const Service* service = nullptr;
  std::optional<CallView> view;

  // A forwarded call.
  std::unique_ptr<grpc::ClientContext> client;
  std::shared_ptr<const ChannelPool> pool;
  ForwardHook onResult;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> upstream;
  grpc::ByteBuffer responseBytes;
  grpc::Status upstreamStatus;

  // The forwarded call until its answer has come, and then the reply being sent until its write
  // has completed, as the budget sees them. Declared after context: both name the call, which
  // must stay valid for as long as they do.
  ReplyBudget::Charge forwarding;
  ReplyBudget::Charge charge;

  // A server-streaming call.
  const StreamHandler* streamHandler = nullptr;
  std::vector<grpc::ByteBuffer> pending;
  size_t nextWrite = 0;
  grpc::Status finalStatus;
};

}  // namespace detail

namespace {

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
        static_cast<detail::ServerCall*>(tag)->Proceed(ok);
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
