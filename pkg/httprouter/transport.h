#pragma once

// What the files of the HTTP transport share, and nothing outside it includes: the listener's
// state (Server::Impl), the base of every connection, and the constructors of the connection
// kinds. Each kind lives in a file of its own: http1Connection.cpp (HTTP/1.1 over TCP or TLS),
// http2Connection.cpp (h2 over TLS, on Http2Session), tlsConnection.cpp (the TLS context, the
// handshake and ALPN), listener.cpp (accepting, the connection cap, the loop). Everything runs
// on the listener's loop thread; only Server::Impl::handle and stopped are touched elsewhere.

#include <utility>  // Boost 1.74's Asio needs it first under C++20

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "pkg/httprouter/server.h"
#include "tools/pkg/logger/logger.h"

namespace dmzproxy::httprouter::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using TLSStream = beast::ssl_stream<beast::tcp_stream>;

// The loop as seen by replies from other threads: gone once the server is destroyed.
struct LoopHandle {
  std::mutex lock;
  asio::io_context* loop = nullptr;  // guarded by lock
};

class Connection;

}  // namespace dmzproxy::httprouter::detail

namespace dmzproxy::httprouter {

struct Server::Impl {
  AsyncHandler handler;
  std::unique_ptr<boost::asio::ssl::context> tls;  // null for plain HTTP
  logger::LoggerPtr logger;                        // null: standard error
  std::string address;                             // the bound address, and its port
  int port = 0;
  std::shared_ptr<detail::LoopHandle> handle = std::make_shared<detail::LoopHandle>();
  std::atomic<bool> stopped{false};  // set by Stop from any thread
  size_t maxConnections = kMaxConnections;
  // Below: touched on the loop thread only. The connections hold references into the members
  // above, so the loop (which owns their pending operations) is declared after them.
  boost::asio::io_context loop{1};
  boost::asio::ip::tcp::acceptor acceptor{loop};
  boost::asio::steady_timer retry{loop};
  std::unordered_map<detail::Connection*, std::shared_ptr<detail::Connection>> connections;
  Status failure;

  ~Impl();
  void accept();
  void closeAll();
  // Takes a new connection into `connections` and starts it. An exception from Start closes it
  // and goes on to the caller.
  void adopt(std::shared_ptr<detail::Connection> connection);
  // A reply that runs `answer` on the loop thread, unless the server is gone by then. Only its
  // first call counts.
  Reply replyTo(std::function<void(Response)> answer);
  // Hands `req` to the handler; an exception from it is answered with a bare 500.
  void serve(Request req, std::function<void(Response)> answer);
  // The Error line of work that threw on the loop: "<address>: <what>: <reason>".
  void logError(std::string_view what, std::string_view reason);
};

}  // namespace dmzproxy::httprouter

namespace dmzproxy::httprouter::detail {

// One accepted connection. Owned by Server::Impl::connections; pending operations hold it too.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(Server::Impl& server) : server(server) {}
  virtual ~Connection() = default;
  virtual void Start() = 0;
  // Closes the socket at once; the object goes when its last operation has ended. Never throws.
  virtual void Close() = 0;

 protected:
  void forget() { server.connections.erase(this); }

  // `work` as a completion handler that keeps this connection alive while pending. An exception
  // from it closes this connection only, with one Error line; the loop goes on.
  template <typename Work>
  auto guarded(Work work) {
    return [self = shared_from_this(), work = std::move(work)](auto&&... args) mutable {
      try {
        work(std::forward<decltype(args)>(args)...);
      } catch (const std::exception& e) {
        self->fail(e.what());
      } catch (...) {
        self->fail("unknown exception");
      }
    };
  }

  Server::Impl& server;

 private:
  void fail(std::string_view reason) {
    server.logError("connection closed after an exception", reason);
    Close();
  }
};

// HTTP/1.1 on a plain TCP stream whose first header's time limit already runs.
std::shared_ptr<Connection> NewHTTP1Connection(Server::Impl& server, beast::tcp_stream stream);
// HTTP/1.1 over TLS once the handshake is done; the first header's time limit goes on running on
// the stream.
std::shared_ptr<Connection> NewHTTP1Connection(Server::Impl& server, TLSStream stream);
// h2 over TLS once the handshake is done.
std::shared_ptr<Connection> NewHTTP2Connection(Server::Impl& server, TLSStream stream);
// A TLS connection before its handshake: on the first byte it handshakes, then hands over to
// HTTP/1.1 or h2 by ALPN.
std::shared_ptr<Connection> NewTLSConnection(Server::Impl& server, tcp::socket socket);

// The TLS context of a listener: the PEM certificate chain and key, ALPN offering "h2" and
// "http/1.1". Errors as Server::ListenTLS states them.
Result<std::unique_ptr<asio::ssl::context>> NewTLSContext(const std::string& certFile,
                                                          const std::string& keyFile);

}  // namespace dmzproxy::httprouter::detail
