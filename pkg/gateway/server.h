#pragma once

// Server: one gRPC listener served through the asynchronous API. Its only registered handler is
// one generic service; every call is a small state machine on one completion queue, with one
// queue and one thread per serving thread. A call's upstream call runs on the same queue, so a
// call never changes threads and never holds one while it waits.
//
// For each call, in this order: dispatch by the exact path (unknown: Unimplemented "unknown
// service S" / "unknown method M for service S"); for a unary method, decoding of its one request
// (undecodable: Internal "grpc: error unmarshalling request: <reason>"); the interceptor chain,
// outermost first; the method's handler or the default answer; the chain's After in reverse.
// Unknown and undecodable calls reach no interceptor. A server-streaming call runs the stream
// chain first, then reads and decodes its one request (undecodable: Internal "grpc: failed to
// unmarshal the received message: <reason>"), then answers by its handler or the default.
// A forwarded call's OK reply is decoded as the method's response type before the forward hook
// and the answer; one that does not decode, or an OK without a reply, ends the call Internal.
// A forwarded call starts its upstream call, or keeps its request until it may, as the server's
// ReplyBudget allows, and is refused (ResourceExhausted) past the budget's queue; its answer is
// read only once the budget admits it, and every reply is held in the budget from the moment it
// is handed to gRPC until it has been sent. A call that finds no room waits for it, and only a
// caller that makes no progress in time loses its calls (see replyBudget.h). The chain's Ended sees
// the status the caller got. A step that throws ends only its own call, with Internal "internal
// error".
//
// Thread-safety: Register and Start at start-up from one thread; Shutdown and Wait from any.

#include <cstddef>
#include <memory>
#include <string>

#include "pkg/gateway/interceptor.h"
#include "pkg/gateway/replyBudget.h"
#include "pkg/gateway/service.h"
#include "pkg/utils/status.h"
#include "tools/pkg/logger/logger.h"

namespace grpc {
class ServerBuilder;
class ServerCredentials;
}  // namespace grpc

namespace dmzproxy::gateway {

struct ServerOptions {
  std::shared_ptr<grpc::ServerCredentials> Credentials;  // null: plaintext
  Chain UnaryChain;                                      // outermost first
  Chain StreamChain;                                     // outermost first
  size_t Threads = 0;                                    // 0: DefaultThreadCount()
  logger::LoggerPtr Logger;  // handler failures are logged here; null: not logged
  // The bound on replies not yet sent, for this server alone; null: a budget of this server's
  // own with the bounds of limits.h. A call that the budget ends gets the budget's status (the
  // chain's After may have seen OK, its Ended sees that status). Shutdown closes it.
  std::shared_ptr<ReplyBudget> Replies;
};

// The connection policy of both gateways' listeners: clients may ping every 5 seconds at most,
// also without calls (the third early ping closes the connection); connections close after 10
// seconds of age with 30 seconds of grace; no port sharing, so a taken port is an error; at most
// kMaxStreamsPerConnection streams at once per connection (further ones are refused, and gRPC
// clients queue them); header lists up to kMaxMetadataBytes. Server keepalive pings and message
// sizes (4 MiB received) stay at the gRPC defaults.
void ApplyConnectionPolicy(grpc::ServerBuilder& builder);

namespace detail {
class Engine;
}

class Server final {
 public:
  explicit Server(ServerOptions options);
  // Shuts down, cancelling calls still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds `service`, served from Start on. Errors: "service S registered twice"; "server already
  // started".
  Status Register(Service service);

  // Listens on `address` ("host:port"; an empty host means every interface; port 0 picks a free
  // port) with the connection policy and starts serving. Call once.
  // Errors: "listen tcp <address>: bind: <system error>" when the address cannot be bound (a port
  // taken, an address not of this host), "listen tcp <address>: lookup <host>: <reason>" for a
  // host that does not resolve, "server already started".
  Status Start(const std::string& address);

  // The bound port once started, else 0.
  int Port() const;
  // The number of serving threads and completion queues.
  size_t Threads() const;
  // Blocks until Shutdown has finished.
  void Wait();
  // Stops listening, cancels the calls still running, waits for every call's state machine to
  // end, then stops the threads. Idempotent.
  void Shutdown();

 private:
  std::unique_ptr<detail::Engine> engine;
};

}  // namespace dmzproxy::gateway
