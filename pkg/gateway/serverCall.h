#pragma once

// ServerCall: one call of a Server, the tag it hands to its completion queue, advanced one step
// per completion. At most one operation of a call is outstanding at any time; it deletes itself
// after its last completion. Internal to the serving layer; server.h says what a call does.
//
// A forwarded unary call's steps: the reply budget lets its upstream call start, or the call
// keeps its request and queues until the budget wakes it (through an alarm on its own queue); the
// upstream call sends the request and reads the answer's headers; the budget admits the answer,
// or the call waits for room and the budget posts the read once it has some; the answer is read,
// then the upstream's status; the answer is decoded and held in the budget; it is written with the
// status; the chain's Ended runs with the status the caller got.
//
// The upstream call sends its HEADERS first and its request once they are out, so that a request
// that the upstream's flow control holds back never keeps the call from being ended.
//
// Besides its steps, a call that gRPC has given this object delivers its end once: when its
// status is out, or when its caller cancels it, its deadline passes or its connection goes. A
// call whose caller has gone leaves the reply budget then, and the chain and the forward hook see
// the status its caller saw; a call waiting for room gives up its wait, and a queued one leaves
// the queue. Its upstream call is reset once its HEADERS are out and as its upstream connection
// paces resets, and costs memory only meanwhile (GoneCalls). The object
// goes once its last step, its end and its upstream call's own completions have come.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "pkg/gateway/call.h"
#include "pkg/gateway/engine.h"
#include "pkg/gateway/forwarder.h"
#include "pkg/gateway/interceptor.h"
#include "pkg/gateway/replyBudget.h"

namespace dmzproxy::gateway::detail {

// What the serving threads' completion queues deliver.
class Tag {
 public:
  virtual void Proceed(bool ok) noexcept = 0;

 protected:
  ~Tag() = default;
};

class ServerCall final : public Tag {
 public:
  ServerCall(Engine& engine, size_t queueIndex);

  // Ends the upstream call of a call that GoneCalls keeps, at once; any thread.
  static void EndKept(ServerCall& call) noexcept;

  // Asks gRPC for the next call on this call's queue.
  void Request();

  // Advances the call by one completion. A step that throws costs only its call: it ends with
  // Internal at once, or at its next completion when it has an operation outstanding. Never
  // throws.
  void Proceed(bool ok) noexcept override;

 private:
  // The call's end, a tag of its own.
  struct DoneTag final : Tag {
    explicit DoneTag(ServerCall& call) : call(call) {}
    void Proceed(bool /*ok*/) noexcept override { call.onDone(); }
    ServerCall& call;
  };
  // The upstream call's HEADERS are out, then its request; a tag of its own.
  struct StartedTag final : Tag {
    explicit StartedTag(ServerCall& call) : call(call) {}
    void Proceed(bool ok) noexcept override { call.onUpstreamStarted(ok); }
    ServerCall& call;
  };
  // The time at which the upstream call's stream may be reset, as its connection paces resets;
  // a tag of its own.
  struct EndUpstreamTag final : Tag {
    explicit EndUpstreamTag(ServerCall& call) : call(call) {}
    void Proceed(bool ok) noexcept override { call.onEndUpstreamDue(ok); }
    ServerCall& call;
  };

  enum class Step {
    Requested,
    ReadingUnary,
    ReadingStream,
    Queued,
    UpstreamHeaders,
    WaitingForRoom,
    UpstreamAnswer,
    UpstreamStatus,
    Writing,
    Finishing
  };

  void* tag() { return static_cast<Tag*>(this); }
  void advance(bool ok);
  void onDone() noexcept;
  // Its caller has gone while its upstream call is open: it leaves the budget and is reported as
  // its caller saw it, now, and its upstream call ends.
  void leaveUpstream() noexcept;
  // Ends the upstream call, once that cannot reset a stream that its upstream has never seen and
  // when its connection's pace of resets allows.
  void endUpstream() noexcept;
  void resetUpstream() noexcept;
  bool deadlinePassed() const;
  void onUpstreamStarted(bool ok) noexcept;
  void onEndUpstreamDue(bool ok) noexcept;
  // Its last step has come: the object goes once its end has come too.
  void over() noexcept;
  // Goes when its last step, its end and its upstream call's own completions have all come.
  void destroyIfSettled() noexcept;
  void destroy() noexcept;
  void stepFailed(const char* reason) noexcept;
  void endBroken() noexcept;

  void onRequested(bool ok);
  void dispatch();
  std::optional<std::string> decode(bool ok);
  void onUnaryRead(bool ok);
  Answer callUnary(const UnaryHandler& handler);

  void startForward(Answer& answer);
  void onStartable();
  void startUpstream();
  void onUpstreamHeaders(bool ok);
  void waitForRoom();
  void onRoomWait(bool ok);
  void readAnswer();
  void readStatus();
  void onUpstream();
  std::unique_ptr<google::protobuf::Message> decodeReply(grpc::Status& status);
  void forwardResult(const grpc::ByteBuffer* response, const grpc::Status& status);
  void completeUnary(const grpc::ByteBuffer* response, grpc::Status status);

  void onStreamRead(bool ok);
  void writeNext();
  void onWritten(bool ok);
  void completeStream(const grpc::Status& status);

  void finish(const grpc::Status& status);
  void onFinished(bool ok) noexcept;
  // The status that a caller who gave up the call saw: its deadline's, or a cancellation's.
  grpc::Status gaveUp() const;

  void runBefore(const Chain& chain);
  void runAfter(const grpc::Status& status);
  void runEnded(const grpc::Status& status);
  template <typename F>
  void guarded(F&& f);

  Engine& engine;
  const size_t queueIndex;
  grpc::ServerCompletionQueue* const cq;
  Step step = Step::Requested;
  bool accepted = false;          // gRPC has given this object a call
  bool outstanding = false;       // an operation is posted and its completion has not come yet
  bool finished = false;          // the call's status is posted
  bool broken = false;            // a step threw while an operation was outstanding
  bool afterRan = false;          // the chain's After has run
  bool isOver = false;            // the last step has come
  bool done = false;              // the call's end has come
  bool forwardedReply = false;    // an upstream's answer is being sent as its reply
  bool upstreamStarting = false;  // the upstream call's HEADERS are not out yet
  bool upstreamWriting = false;   // its request is posted and its write has not completed
  bool upstreamEnding = false;    // its end is asked for
  bool endUpstreamDue = false;    // endUpstreamAlarm is set and has not completed
  bool upstreamOver = false;      // the upstream call's status has come
  bool reported = false;  // its caller has gone and its end is reported: only its upstream is left
  bool kept = false;      // GoneCalls keeps it
  bool alarmSet = false;  // endUpstreamAlarm is set; under GoneCalls' lock

  grpc::GenericServerContext context;
  grpc::GenericServerAsyncReaderWriter stream{&context};
  DoneTag doneTag{*this};
  grpc::ByteBuffer requestBytes;
  std::unique_ptr<google::protobuf::Message> request;
  const Service* service = nullptr;
  std::optional<CallView> view;
  const Chain* chain = nullptr;  // the chain that runs for this call, once Before has run
  std::string peer;              // the caller's connection, as the budget tells them apart
  grpc::Status answered;         // the status posted with Finish
  size_t sentBytes = 0;          // replies of its own handed to gRPC

  // A forwarded call.
  std::shared_ptr<const ChannelPool> pool;
  ForwardHook onResult;
  std::optional<UpstreamCall> upstream;
  std::unique_ptr<google::protobuf::Message> reply;  // the answer decoded, for the hook
  // Set by the budget's wake of a queued call, or of a waiting one that it ended, so that the call
  // goes on on its own thread.
  std::optional<grpc::Alarm> alarm;
  StartedTag startedTag{*this};
  std::optional<grpc::Alarm> endUpstreamAlarm;
  EndUpstreamTag endUpstreamTag{*this};

  // A server-streaming call.
  const StreamHandler* streamHandler = nullptr;
  std::vector<grpc::ByteBuffer> pending;
  size_t nextWrite = 0;
  grpc::Status finalStatus;

  // The call's answer as the reply budget sees it: waiting for room, in reading, or the reply
  // being sent. Declared after context and upstream: it names the call, which must stay valid
  // for as long as it does.
  ReplyBudget::Ticket ticket;
};

}  // namespace dmzproxy::gateway::detail
