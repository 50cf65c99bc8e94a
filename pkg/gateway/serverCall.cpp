#include "pkg/gateway/serverCall.h"

#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>

#include <grpc/slice.h>
#include <grpc/support/time.h>

#include "pkg/gateway/limits.h"
#include "pkg/gateway/textForm.h"

namespace dmzproxy::gateway::detail {

grpc::ByteBuffer Encode(const google::protobuf::Message& message);  // call.cpp

namespace {

// Exact texts: callers match on them.
constexpr std::string_view kUnmarshalUnary = "grpc: error unmarshalling request: ";
// A received message that does not decode: a streaming call's request, a forwarded reply.
constexpr std::string_view kUnmarshalReceived = "grpc: failed to unmarshal the received message: ";
constexpr std::string_view kNoRequest = "no request message";
// gRPC C++'s own client says so of an OK unary call without a reply.
constexpr std::string_view kNoReply = "No message returned for unary request";
constexpr std::string_view kHandlerFailed = "internal error";
// gRPC's own texts for a call that its deadline or its caller ended.
constexpr std::string_view kDeadlineExceeded = "Deadline Exceeded";
constexpr std::string_view kCancelled = "Cancelled";
// What the proxy sends for a call besides its status message and reply: headers and trailers.
constexpr size_t kBareEndBytes = 64;
// A forwarded reply at least this large, or one that waits behind earlier replies of its
// connection, is copied into one buffer of its own before it is sent. As received, its pieces
// keep the upstream connection's read buffers alive, other replies' bytes included, for as long
// as its caller takes to read it; a small reply sent at once is not worth the copy.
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

int64_t nanosOf(gpr_timespec t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

ServerCall::ServerCall(Engine& engine, size_t queueIndex)
    : engine(engine), queueIndex(queueIndex), cq(engine.queues[queueIndex].get()) {
  engine.CallStarted();
}

void ServerCall::Request() {
  // Delivered only for a call that gRPC gives this object.
  context.AsyncNotifyWhenDone(static_cast<Tag*>(&doneTag));
  engine.generic.RequestCall(&context, &stream, cq, cq, tag());
  outstanding = true;
}

void ServerCall::Proceed(bool ok) noexcept {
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

void ServerCall::advance(bool ok) {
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
    case Step::Queued:  // the alarm that the budget's wake set
      onStartable();
      return;
    case Step::UpstreamHeaders:
      onUpstreamHeaders(ok);
      return;
    case Step::WaitingForRoom:  // what the budget's wake posted
      onRoomWait(ok);
      return;
    case Step::UpstreamAnswer:  // read, or there is none: the status tells
      if (ok) {
        engine.replies->Measured(ticket, upstream->Answer().Length());
      }
      readStatus();
      return;
    case Step::UpstreamStatus:
      onUpstream();
      return;
    case Step::Writing:
      onWritten(ok);
      return;
    case Step::Finishing:
      onFinished(ok);
      return;
  }
}

// A call whose caller has gone leaves the budget, and the chain and the forward hook see it end
// as its caller did, at once; its upstream call ends as endUpstream paces it. One waiting to start
// leaves the queue; one waiting for room waits no more, and its upstream's status completes it;
// one that the budget has woken meanwhile goes on when the operation that the wake posted comes.
void ServerCall::onDone() noexcept {
  done = true;
  if (isOver) {
    destroyIfSettled();
    return;
  }
  if (!outstanding || broken) {
    return;
  }
  switch (step) {
    case Step::UpstreamHeaders:
    case Step::UpstreamAnswer:
    case Step::UpstreamStatus:
      leaveUpstream();
      return;
    case Step::Queued:
    case Step::WaitingForRoom:
      break;
    default:
      return;
  }
  ReplyBudget::State state;
  try {
    state = engine.replies->StopWaiting(ticket);
  } catch (...) {
    state = engine.replies->StateOf(ticket);  // withdrawn or not, the state tells
  }
  const ReplyBudget::State withdrawn =
      step == Step::Queued ? ReplyBudget::State::Idle : ReplyBudget::State::Opened;
  if (state != withdrawn) {
    if (step == Step::WaitingForRoom) {
      leaveUpstream();  // woken: its answer is being read, or its call ends
    }
    return;  // the budget will wake it, or has
  }
  try {
    if (step == Step::WaitingForRoom) {
      readStatus();
      leaveUpstream();
      return;
    }
    outstanding = false;
    alarm.reset();
    completeUnary(nullptr, gaveUp());
  } catch (const std::exception& e) {
    stepFailed(e.what());
  } catch (...) {
    stepFailed("unknown exception");
  }
}

// What the caller saw is reported now, whatever its upstream call does later: the budget ended
// the call, or its deadline passed, or it was cancelled.
void ServerCall::leaveUpstream() noexcept {
  if (reported) {
    return;
  }
  grpc::Status status = grpc::Status::CANCELLED;
  try {
    status = engine.replies->EndedWith(ticket).value_or(gaveUp());
  } catch (...) {
    // Out of memory for the status's text: its code alone.
  }
  engine.replies->Leave(ticket);
  if (chain != nullptr) {
    try {
      forwardResult(nullptr, status);
      runAfter(status);
      runEnded(status);
    } catch (...) {
      // Only the call's count is lost.
    }
  }
  reported = true;
  endUpstream();
}

bool ServerCall::deadlinePassed() const {
  const gpr_timespec deadline = context.raw_deadline();
  return gpr_time_cmp(deadline, gpr_now(deadline.clock_type)) <= 0;
}

void ServerCall::endUpstream() noexcept {
  if (!upstream || upstreamEnding || upstreamOver) {
    return;
  }
  upstreamEnding = true;
  if (reported) {
    kept = engine.gone.Keep(this);
  }
  if (!upstreamStarting) {
    resetUpstream();
  } else if (reported && !kept) {
    upstream->Cancel();  // the server is stopping, or too many calls are kept already
  }
}

void ServerCall::resetUpstream() noexcept {
  if (reported && !kept) {
    upstream->Cancel();
    return;
  }
  const gpr_timespec now = gpr_now(GPR_CLOCK_MONOTONIC);
  const int64_t delayNs = upstream->ResetDelayNs(nanosOf(now));
  if (delayNs == 0) {
    upstream->Cancel();
    return;
  }
  try {
    std::lock_guard<std::mutex> guard(engine.gone.Lock());
    if (kept && engine.gone.Closed()) {
      upstream->Cancel();
      return;
    }
    endUpstreamAlarm.emplace();
    endUpstreamAlarm->Set(cq, gpr_time_add(now, gpr_time_from_nanos(delayNs, GPR_TIMESPAN)),
                          static_cast<Tag*>(&endUpstreamTag));
    endUpstreamDue = alarmSet = true;
  } catch (...) {
    upstream->Cancel();  // at once rather than never
  }
}

// First the HEADERS are out, then the request: it goes unless the call has ended meanwhile.
void ServerCall::onUpstreamStarted(bool ok) noexcept {
  if (upstreamWriting) {
    upstreamWriting = false;
    destroyIfSettled();
    return;
  }
  upstreamStarting = false;
  if (upstreamEnding) {
    if (!upstreamOver) {
      resetUpstream();
    }
  } else if (ok && !upstreamOver) {
    upstream->SendRequest(requestBytes, static_cast<Tag*>(&startedTag));
    upstreamWriting = true;
  }
  // gRPC holds its own reference to the request's bytes now.
  requestBytes.Clear();
  destroyIfSettled();
}

void ServerCall::onEndUpstreamDue(bool /*ok*/) noexcept {
  endUpstreamDue = false;
  // Due, or cancelled because the server is stopping; not when the stream ended first.
  if (!upstreamOver) {
    upstream->Cancel();
  }
  destroyIfSettled();
}

void ServerCall::EndKept(ServerCall& call) noexcept {
  call.upstream->Cancel();
  if (call.alarmSet) {
    call.endUpstreamAlarm->Cancel();
  }
}

grpc::Status ServerCall::gaveUp() const {
  return deadlinePassed()
             ? grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, std::string(kDeadlineExceeded))
             : grpc::Status(grpc::StatusCode::CANCELLED, std::string(kCancelled));
}

void ServerCall::over() noexcept {
  isOver = true;
  destroyIfSettled();
}

void ServerCall::destroyIfSettled() noexcept {
  if (isOver && (done || !accepted) && !upstreamStarting && !upstreamWriting && !endUpstreamDue) {
    destroy();
  }
}

// Counted out only once every member is gone: the ticket, the call, the queue's last use.
void ServerCall::destroy() noexcept {
  Engine& owner = engine;
  if (kept) {
    owner.gone.Forget(this);
  }
  delete this;
  owner.CallEnded();
}

void ServerCall::stepFailed(const char* reason) noexcept {
  engine.StepFailed(reason);
  if (outstanding) {
    broken = true;
  } else {
    endBroken();
  }
}

// Ends a call whose step threw, now that none of its operations is outstanding: the chain's
// After and Ended see Internal once, unless they have run already, and so does the caller.
void ServerCall::endBroken() noexcept {
  engine.replies->Release(ticket, false);
  if (finished || !accepted) {
    if (finished && chain != nullptr) {
      try {
        runEnded(engine.replies->EndedWith(ticket).value_or(answered));
      } catch (...) {
        // Only the call's count is lost.
      }
    }
    over();
    return;
  }
  const grpc::Status failed(grpc::StatusCode::INTERNAL, std::string(kHandlerFailed));
  endUpstream();
  try {
    if (chain != nullptr && !afterRan) {
      runAfter(failed);
    }
    finish(failed);
  } catch (...) {
    // Nothing was posted: no completion will come for this call.
    if (chain != nullptr) {
      try {
        runEnded(failed);
      } catch (...) {
        // Only the call's count is lost.
      }
    }
    over();
  }
}

void ServerCall::onRequested(bool ok) {
  if (!ok) {
    over();  // the server is shutting down
    return;
  }
  accepted = true;
  (new ServerCall(engine, queueIndex))->Request();
  dispatch();
}

void ServerCall::dispatch() {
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
    finish(grpc::Status(
        grpc::StatusCode::UNIMPLEMENTED,
        "unknown method " + std::string(methodName) + " for service " + std::string(serviceName)));
    return;
  }
  service = found;
  view.emplace(CallView(&found->Table(), method, &context, &requestBytes, queueIndex));
  if (method->Kind == MethodKind::Unary) {
    step = Step::ReadingUnary;
    stream.Read(&requestBytes, tag());
    outstanding = true;
    return;
  }
  // A server-streaming call: the chain runs first, then its one request is read and decoded,
  // also for the default answer, so a malformed request is refused and counted either way.
  runBefore(engine.options.StreamChain);
  streamHandler = service->StreamHandlerOf(*method);
  step = Step::ReadingStream;
  stream.Read(&requestBytes, tag());
  outstanding = true;
}

// Decodes the request into a fresh message; the error's reason otherwise.
std::optional<std::string> ServerCall::decode(bool ok) {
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

void ServerCall::onUnaryRead(bool ok) {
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

Answer ServerCall::callUnary(const UnaryHandler& handler) {
  try {
    return handler(*view);
  } catch (const std::exception& e) {
    engine.LogError("gRPC handler of {} failed: {}", view->Method().FullPath, e.what());
  } catch (...) {
    engine.LogError("gRPC handler of {} failed", view->Method().FullPath);
  }
  return Answer::Fail(grpc::Status(grpc::StatusCode::INTERNAL, std::string(kHandlerFailed)));
}

void ServerCall::startForward(Answer& answer) {
  pool = std::move(answer.pool);
  onResult = std::move(answer.onResult);
  if (answer.encodeRequest) {
    requestBytes = Encode(*request);
  }
  // What goes upstream is requestBytes alone from here on.
  view->request = nullptr;
  request.reset();
  peer = context.peer();
  if (done) {
    completeUnary(nullptr, gaveUp());  // its caller has gone already
    return;
  }
  if (engine.replies->Open(peer, context.c_call(), ticket, pool.get())) {
    startUpstream();
    return;
  }
  step = Step::Queued;
  outstanding = true;
  alarm.emplace();
  try {
    engine.replies->Queue(
        peer, context.c_call(), requestBytes.Length(), ticket,
        [this] { alarm->Set(cq, gpr_now(GPR_CLOCK_MONOTONIC), tag()); }, pool.get());
  } catch (...) {
    // Not queued: nothing else will complete the step.
    alarm->Set(cq, gpr_now(GPR_CLOCK_MONOTONIC), tag());
    throw;
  }
}

// The budget has let the queued call start, or ended it.
void ServerCall::onStartable() {
  alarm.reset();
  if (engine.replies->StateOf(ticket) == ReplyBudget::State::Opened && !done) {
    startUpstream();
    return;
  }
  completeUnary(nullptr, engine.replies->EndedWith(ticket).value_or(gaveUp()));
}

// The request is kept until the HEADERS are out, then sent (onUpstreamStarted).
void ServerCall::startUpstream() {
  upstream.emplace(context, view->Values().OutgoingMetadata, *pool, queueIndex,
                   view->Method().FullPath, cq, static_cast<Tag*>(&startedTag), tag());
  upstreamStarting = true;
  step = Step::UpstreamHeaders;
  outstanding = true;
}

// The answer is on its way: it is read once the caller's connection and its listener have room
// for it. A call that failed before its headers has no answer to wait for room for; its status
// tells what happened.
void ServerCall::onUpstreamHeaders(bool ok) {
  if (done) {
    readStatus();  // its caller has gone: only the end of its upstream call is awaited
    endUpstream();
    return;
  }
  if (!ok) {
    readStatus();
    return;
  }
  if (engine.replies->Admit(ticket)) {
    readAnswer();
    return;
  }
  waitForRoom();
}

// The budget's wake reads the answer once there is room, on whichever thread makes it; should
// the budget end the call instead, the wake sets the alarm, so that the call ends on its own
// thread.
void ServerCall::waitForRoom() {
  step = Step::WaitingForRoom;
  outstanding = true;
  alarm.emplace();
  try {
    engine.replies->Wait(ticket, [this] {
      if (engine.replies->StateOf(ticket) == ReplyBudget::State::Reading) {
        upstream->ReadAnswer(tag());
      } else {
        alarm->Set(cq, gpr_now(GPR_CLOCK_MONOTONIC), tag());
      }
    });
  } catch (...) {
    // Not waiting: nothing else will complete the step.
    alarm->Set(cq, gpr_now(GPR_CLOCK_MONOTONIC), tag());
    throw;
  }
}

void ServerCall::onRoomWait(bool ok) {
  alarm.reset();
  if (engine.replies->StateOf(ticket) != ReplyBudget::State::Reading) {
    endUpstream();  // the budget ended the call: its answer is not read
  } else if (ok) {
    engine.replies->Measured(ticket, upstream->Answer().Length());
  }
  readStatus();
}

void ServerCall::readAnswer() {
  step = Step::UpstreamAnswer;
  upstream->ReadAnswer(tag());
  outstanding = true;
}

void ServerCall::readStatus() {
  step = Step::UpstreamStatus;
  upstream->ReadStatus(tag());
  outstanding = true;
}

void ServerCall::onUpstream() {
  upstreamOver = true;
  if (endUpstreamDue) {
    // The stream has ended: it needs no reset, and its turn goes to another.
    endUpstreamAlarm->Cancel();
    upstream->ResetNotNeeded(nanosOf(gpr_now(GPR_CLOCK_MONOTONIC)));
  }
  grpc::Status& status = upstream->Status();
  if (done && status.error_code() == grpc::StatusCode::CANCELLED) {
    status = gaveUp();  // ended for its caller, by its deadline or its cancellation
  }
  // A check and the hook's view only: the caller gets the peer's bytes as they came.
  if (status.ok() && !reported) {
    reply = decodeReply(status);
  }
  completeUnary(status.ok() ? &upstream->Answer() : nullptr, status);
}

// The forward hook sees the status that the caller gets, once: an answer that the budget ended
// is no success.
void ServerCall::forwardResult(const grpc::ByteBuffer* response, const grpc::Status& status) {
  if (!onResult || !upstream || reported) {
    return;
  }
  try {
    onResult(*view, ForwardResult{status.ok() ? response : nullptr,
                                  status.ok() ? reply.get() : nullptr, status});
  } catch (const std::exception& e) {
    engine.LogError("gRPC forward hook of {} failed: {}", view->Method().FullPath, e.what());
  } catch (...) {
    engine.LogError("gRPC forward hook of {} failed", view->Method().FullPath);
  }
}

// The peer's OK reply decoded as the method's response type, the check that a typed client
// makes; otherwise null, with `status` made the Internal status that such a client gives.
std::unique_ptr<google::protobuf::Message> ServerCall::decodeReply(grpc::Status& status) {
  const grpc::ByteBuffer& answer = upstream->Answer();
  if (!answer.Valid()) {
    status = grpc::Status(grpc::StatusCode::INTERNAL, std::string(kNoReply));
    return nullptr;
  }
  auto decoded = Decode(*view->Method().ResponsePrototype, answer);
  if (!decoded.ok()) {
    status = grpc::Status(grpc::StatusCode::INTERNAL,
                          std::string(kUnmarshalReceived) + decoded.status().message());
    return nullptr;
  }
  return std::move(*decoded);
}

void ServerCall::completeUnary(const grpc::ByteBuffer* response, grpc::Status status) {
  if (reported) {
    // Its caller has gone and has been told of already: nothing more is held for it.
    response = nullptr;
    if (status.ok()) {
      status = grpc::Status::CANCELLED;
    }
  }
  if (status.ok() && response != nullptr) {
    if (peer.empty()) {
      peer = context.peer();
    }
    // Held until the reply has been sent: the completion of WriteAndFinish.
    size_t ahead = 0;
    if (!engine.replies->Hold(peer, response->Length(), context.c_call(), ticket, &ahead)) {
      status = engine.replies->EndedWith(ticket).value_or(grpc::Status::CANCELLED);
      response = nullptr;
    } else if (upstream && response == &upstream->Answer() &&
               (response->Length() >= kCompactedReplyBytes || ahead > 0)) {
      upstream->Answer() = compacted(*response);
    }
  } else {
    // An answer in reading that came as an error gives its room back; one that the budget
    // ended gave the caller the budget's status.
    engine.replies->Release(ticket, false);
    if (std::optional<grpc::Status> ended = engine.replies->EndedWith(ticket)) {
      status = *ended;
    }
  }
  forwardResult(response, status);
  reply.reset();
  runAfter(status);
  step = Step::Finishing;
  answered = status;
  if (status.ok() && response != nullptr) {
    forwardedReply = upstream && response == &upstream->Answer();
    if (!forwardedReply) {
      sentBytes += response->Length();
    }
    stream.WriteAndFinish(*response, grpc::WriteOptions(), status, tag());
  } else {
    stream.Finish(status, tag());
  }
  outstanding = finished = true;
  // gRPC holds what it sends; what this call no longer needs goes now, not once the caller
  // has taken the answer: the upstream call with its arena, once none of its own completions is
  // to come, and the request.
  if (!upstreamStarting && !upstreamWriting && !endUpstreamDue && !kept) {
    upstream.reset();
  }
  requestBytes.Clear();
  request.reset();
}

void ServerCall::onStreamRead(bool ok) {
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
  peer = context.peer();
  writeNext();
}

void ServerCall::writeNext() {
  if (nextWrite < pending.size()) {
    if (!engine.replies->Hold(peer, pending[nextWrite].Length(), context.c_call(), ticket)) {
      completeStream(engine.replies->EndedWith(ticket).value_or(grpc::Status::CANCELLED));
      return;
    }
    step = Step::Writing;
    sentBytes += pending[nextWrite].Length();
    stream.Write(pending[nextWrite], tag());
    outstanding = true;
    return;
  }
  completeStream(finalStatus);
}

void ServerCall::onWritten(bool ok) {
  engine.replies->Release(ticket, ok);
  if (!ok) {
    // The caller is gone, or the budget ended the call; the status only reaches the chain.
    completeStream(engine.replies->EndedWith(ticket).value_or(
        grpc::Status(grpc::StatusCode::CANCELLED, "context canceled")));
    return;
  }
  for (const auto& link : engine.options.StreamChain) {
    guarded([&] { link->MessageSent(*view); });
  }
  pending[nextWrite].Clear();
  ++nextWrite;
  writeNext();
}

void ServerCall::completeStream(const grpc::Status& status) {
  runAfter(status);
  finish(status);
}

void ServerCall::finish(const grpc::Status& status) {
  step = Step::Finishing;
  answered = status;
  stream.Finish(status, tag());
  outstanding = finished = true;
}

// The status is out, or the call has ended otherwise: what the caller got is the status sent,
// unless the budget ended the call with its own first, or a reply could not be sent because the
// caller had gone.
void ServerCall::onFinished(bool ok) noexcept {
  engine.replies->Release(ticket, ok);
  // What the proxy sent for a call that forwarded no reply, its status or its own answer, is
  // not a reply that the caller took.
  if ((!forwardedReply || !ok) && !reported) {
    try {
      engine.replies->EndedBare(peer.empty() ? context.peer() : peer,
                                kBareEndBytes + answered.error_message().size() + sentBytes);
    } catch (...) {
      // Out of memory for the peer's name: what was sent counts as taken.
    }
  }
  if (chain != nullptr) {
    try {
      runEnded(
          engine.replies->EndedWith(ticket).value_or(ok || !answered.ok() ? answered : gaveUp()));
    } catch (...) {
      // Only the call's count is lost.
    }
  }
  over();
}

void ServerCall::runBefore(const Chain& links) {
  chain = &links;
  for (const auto& link : links) {
    guarded([&] { link->Before(*view); });
  }
}

void ServerCall::runAfter(const grpc::Status& status) {
  afterRan = true;
  if (chain == nullptr || reported) {
    return;
  }
  for (auto it = chain->rbegin(); it != chain->rend(); ++it) {
    guarded([&] { (*it)->After(*view, status); });
  }
}

void ServerCall::runEnded(const grpc::Status& status) {
  if (reported) {
    return;
  }
  for (auto it = chain->rbegin(); it != chain->rend(); ++it) {
    guarded([&] { (*it)->Ended(*view, status); });
  }
}

// Links never fail by contract; one that throws anyway is logged and skipped.
template <typename F>
void ServerCall::guarded(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    engine.LogError("gRPC interceptor on {} failed: {}", view->Method().FullPath, e.what());
  } catch (...) {
    engine.LogError("gRPC interceptor on {} failed", view->Method().FullPath);
  }
}

}  // namespace dmzproxy::gateway::detail
