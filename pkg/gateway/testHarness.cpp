/*
 * Runs a whole gateway inside the test process and gives tests the means to call and observe it. A
 * call enters through the server's chain, ends in a handler set up by the constructor, and is then
 * answered there or forwarded to the TestPeer or to a port that refuses. Forward results gather in
 * a list under mu, since server threads write it while tests read it. The free functions work from
 * outside: one makes raw calls, others read the process-wide counters, and one finds the server's
 * end of a connection.
 */
#include "pkg/gateway/testHarness.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <prometheus/registry.h>

#include "gatewaytest.pb.h"
#include "pkg/gateway/peerSockets.h"
#include "pkg/gateway/textForm.h"
#include "pkg/metrics/grpcServerMetrics.h"

namespace dmzproxy::gateway::testing {

namespace {

// A bound socket that never listens: connections to its port are refused while it lives.
int refusingPort(int* fd) {
  *fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 here, so the kernel picks a free port; getsockname then reads back which
  // one.
  bind(*fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(*fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

std::string flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  // A buffer that was never filled, as after a call that failed without a reply, gives an empty
  // string.
  if (buffer.Valid() && buffer.Dump(&slices).ok()) {
    for (const auto& s : slices) {
      out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
  }
  return out;
}

void must(const Status& status) {
  // Turns a failed setup step into an exception, so a half-built gateway never reaches a test.
  if (!status.ok()) {
    throw std::runtime_error(status.message());
  }
}

// The name of one end of `fd`'s connection, as PeerName gives it; empty when it has none.
std::string endName(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  auto* at = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? getpeername(fd, at, &length) : getsockname(fd, at, &length)) != 0) {
    return "";
  }
  return PeerName(at, length);
}

}  // namespace

EchoGateway::EchoGateway(Chain unary, Chain stream,
                         std::shared_ptr<grpc::ServerCredentials> credentials,
                         std::shared_ptr<ReplyBudget> replies)
    : peer(std::make_unique<TestPeer>()), recorder(std::make_shared<Recorder>()) {
  // The peer is already listening at this point, so its port is known.
  peerPool = std::make_shared<ChannelPool>("127.0.0.1:" + std::to_string(peer->Port()),
                                           grpc::InsecureChannelCredentials(), 2);
  // The descriptor is kept in a member because the port refuses only while the socket stays bound.
  int down = refusingPort(&refusingSocket);
  downPool = std::make_shared<ChannelPool>("127.0.0.1:" + std::to_string(down),
                                           grpc::InsecureChannelCredentials(), 2);
  // Added last and therefore innermost: the recorder sees only what the caller's links let
  // through.
  unary.push_back(recorder);
  stream.push_back(recorder);
  ServerOptions options;
  options.Credentials = std::move(credentials);
  options.UnaryChain = std::move(unary);
  options.StreamChain = std::move(stream);
  options.Threads = 2;
  options.Replies = std::move(replies);
  server = std::make_unique<Server>(std::move(options));

  auto table = NewServiceTable("gatewaytest.Echo");
  if (!table.ok()) {
    throw std::runtime_error(table.status().message());
  }
  Service echo(std::move(*table));
  // Runs on server threads. It is copied into the Say handler and captures this, so the server has
  // to stop before the gateway's members go.
  ForwardHook hook = [this](const CallView& call, const ForwardResult& result) {
    std::lock_guard<std::mutex> lock(mu);
    forwards.push_back({call.Method().FullPath, result.Status.error_code(),
                        result.Status.error_message(), result.Response != nullptr,
                        result.Decoded ? TextForm(*result.Decoded, {}) : "<nil>"});
  };
  must(echo.Handle("Say", [this, hook](CallView& call) {
    auto& request = static_cast<gatewaytest::EchoRequest&>(*call.Request());
    if (request.text() == "down") {
      return Answer::Forward(downPool, hook);
    }
    if (request.text() == "throw") {
      throw std::runtime_error("handler broke");
    }
    // The changed field reaches the peer only through ForwardChanged, which encodes the message
    // again.
    if (request.text() == "change") {
      request.set_count(42);
      return Answer::ForwardChanged(peerPool, hook);
    }
    return Answer::Forward(peerPool, hook);
  }));
  must(echo.Handle("SayAgain", [](CallView& call) {
    const auto& request = static_cast<const gatewaytest::EchoRequest&>(*call.Request());
    gatewaytest::EchoResponse response;
    response.set_text("own " + request.text());
    response.set_subject(call.Values().PeerSubject);
    return Answer::Reply(response);
  }));
  must(echo.HandleStream("Watch", [](CallView& call) {
    const auto& request = static_cast<const gatewaytest::EchoRequest&>(*call.Request());
    StreamAnswer answer;
    if (request.text() == "fail") {
      answer.Status = grpc::Status(grpc::StatusCode::ABORTED, "stopped");
      return answer;
    }
    // A count of 3 gives messages numbered 0, 1 and 2; zero or less gives an empty stream that
    // still ends well.
    for (int i = 0; i < request.count(); ++i) {
      gatewaytest::EchoResponse response;
      response.set_text(request.text());
      response.set_count(i);
      answer.Add(response);
    }
    return answer;
  }));
  // Registration comes before Start, so the service is in place when the first call arrives. Port
  // 0 lets the system choose, and Port() tells which it was.
  must(server->Register(std::move(echo)));
  must(server->Start("127.0.0.1:0"));
}

EchoGateway::~EchoGateway() {
  // Stops the server first, because its handlers use the pools, the forward list and the refusing
  // port.
  server->Shutdown();
  close(refusingSocket);
}

std::shared_ptr<grpc::Channel> EchoGateway::NewChannel() const {
  return grpc::CreateChannel(Address(), grpc::InsecureChannelCredentials());
}

std::vector<ForwardSeen> EchoGateway::Forwards() const {
  std::lock_guard<std::mutex> lock(mu);
  return forwards;
}

RawResult CallRaw(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                  const std::string& bytes, std::chrono::milliseconds timeout,
                  const std::vector<std::pair<std::string, std::string>>& metadata) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  // The deadline also bounds the wait on the queue below: without an answer the call still
  // completes, with a deadline status.
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  for (const auto& [k, v] : metadata) {
    context.AddMetadata(k, v);
  }
  grpc::CompletionQueue cq;
  grpc::Slice slice(bytes);
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  RawResult result;
  auto call = stub.PrepareUnaryCall(&context, path, request, &cq);
  call->StartCall();
  // Finish only asks for the result; response and Status are filled once Next returns its tag. The
  // tag's value does not matter, as this is the one operation on the queue.
  call->Finish(&response, &result.Status, reinterpret_cast<void*>(1));
  void* tag;
  bool ok;
  cq.Next(&tag, &ok);
  result.Bytes = flatten(response);
  for (const auto& [k, v] : context.GetServerInitialMetadata()) {
    result.Headers.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  // A completion queue must be shut down and drained before it is destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return result;
}

double Counter(const std::string& family, const std::map<std::string, std::string>& labels) {
  for (const auto& f : metrics::ProcessRegistry().Collect()) {
    if (f.name != family) {
      continue;
    }
    for (const auto& m : f.metric) {
      size_t matched = 0;
      for (const auto& l : m.label) {
        auto it = labels.find(l.name);
        if (it != labels.end() && it->second == l.value) {
          ++matched;
        }
      }
      // Every wanted label was found, and the series may carry others. Label names do not repeat
      // within a series, so the count cannot be reached by one label matching twice.
      if (matched == labels.size()) {
        return m.counter.value;
      }
    }
  }
  return 0;
}

Counts CountsOf(const std::string& type, const std::string& service, const std::string& method,
                const std::string& code) {
  std::map<std::string, std::string> l{
      {"grpc_type", type}, {"grpc_service", service}, {"grpc_method", method}};
  // Only the handled counter is asked for by code. Labels match by inclusion, so without the code
  // the first series of the method would be taken, whatever its status.
  auto withCode = l;
  withCode["grpc_code"] = code;
  return {Counter("grpc_server_started_total", l), Counter("grpc_server_msg_received_total", l),
          Counter("grpc_server_msg_sent_total", l), Counter("grpc_server_handled_total", withCode)};
}

Counts CountsAfter(const std::string& type, const std::string& service, const std::string& method,
                   const std::string& code, const Counts& before, double handled) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    Counts now = CountsOf(type, service, method, code);
    // With 3 handled before and 2 expected, this returns once the counter reads 5. On timeout the
    // latest counts are returned all the same, so the caller's comparison shows what is missing.
    if (now.Handled - before.Handled >= handled || std::chrono::steady_clock::now() > deadline) {
      return now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int NoteServerSocketOf(int callerFd) {
  // The server listens on every interface, so its end names the addresses as IPv4 in IPv6.
  const std::string callerLocal = endName(callerFd, false), callerPeer = endName(callerFd, true);
  // Both names must exist: descriptors that are not connected sockets give empty names too, and
  // would match an empty one below.
  if (callerLocal.empty() || callerPeer.empty()) {
    return -1;
  }
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) {
    return -1;
  }
  int found = -1;
  while (dirent* entry = readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    // The two ends of a connection mirror each other: the server's peer is the caller's local
    // address and the other way round. The "." and ".." entries become 0 through atoi, which does
    // no harm, as descriptor 0 has to pass the same test.
    if (fd != callerFd && endName(fd, true) == callerLocal && endName(fd, false) == callerPeer) {
      NotePeerSocket(fd);
      found = fd;
    }
  }
  closedir(fds);
  return found;
}

}  // namespace dmzproxy::gateway::testing
