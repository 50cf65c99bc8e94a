// The HTTP transport: Boost.Beast for HTTP/1.1, Http2Session (nghttp2) for h2, Asio's OpenSSL
// streams with ALPN for HTTPS, all on one io_context per listener. Heavy to compile: keep what
// does not need Asio out of this file.

#include "pkg/httprouter/server.h"

#include <utility>  // Boost 1.74's Asio needs it first under C++20

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "pkg/httprouter/http2Session.h"
#include "pkg/utils/listenTCP.h"

namespace dmzproxy::httprouter {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using TLSStream = beast::ssl_stream<beast::tcp_stream>;

// After a refusal the client may still be sending: what arrives is read and dropped for this
// long, so that the answer reaches it instead of being lost to a reset.
constexpr std::chrono::seconds kDrainTimeout{2};
// Accepting again after the process ran out of descriptors.
constexpr std::chrono::milliseconds kAcceptRetry{100};
// How often an HTTP/2 connection checks its time limits.
constexpr std::chrono::seconds kHTTP2Tick{1};
// The most an HTTP/2 connection takes from nghttp2 for one write.
constexpr size_t kHTTP2WriteChunk = 64 * 1024;

// No terminating NUL, so sizeof is the length of the name: 2 here and 8 below.
constexpr unsigned char kALPNH2[] = {'h', '2'};
constexpr unsigned char kALPNHTTP11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};

// Takes the oldest error from this thread's OpenSSL queue and drops the rest, so that a later
// failure is not explained by a leftover. newTLSContext empties the queue before its first load
// for the same reason.
std::string openSSLError() {
  const unsigned long code = ::ERR_get_error();
  ::ERR_clear_error();
  if (code == 0) {
    return "unknown error";
  }
  char text[256];
  ::ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Opens the file only to get the system's reason, such as a missing file or a denied permission,
// into the error text. OpenSSL later loads it again by path.
Status checkReadable(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    return Status::Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  std::fclose(file);
  return OkStatus();
}

// "h2" when the client offers it, else "http/1.1" when offered; no protocol otherwise, which
// the connection then serves as HTTP/1.1.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void*) {
  // The server's preference decides, not the client's: the whole offer is searched for h2 before
  // http/1.1. The offer is a row of names, each behind a length byte. When http/1.1 comes first
  // and h2 second, i goes from 0 to 9 and the match starts at in + 10.
  for (const auto& [wanted, size] :
       {std::pair{kALPNH2, sizeof kALPNH2}, std::pair{kALPNHTTP11, sizeof kALPNHTTP11}}) {
    for (unsigned int i = 0; i < inLength;) {
      const unsigned int length = in[i];
      // A length that runs past the end stops the walk before memcmp could read beyond the offer.
      if (i + 1 + length > inLength) {
        break;
      }
      if (length == size && std::memcmp(in + i + 1, wanted, size) == 0) {
        *out = in + i + 1;
        *outLength = static_cast<unsigned char>(length);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + length;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// Server authentication only: no client certificate is asked for.
Result<std::unique_ptr<asio::ssl::context>> newTLSContext(const std::string& certFile,
                                                          const std::string& keyFile) {
  for (const std::string* path : {&certFile, &keyFile}) {
    if (Status s = checkReadable(*path); !s.ok()) {
      return s;
    }
  }
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  ::ERR_clear_error();
  if (::SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    return Status::Error(
        fmt::format("tls: failed to load certificate {}: {}", certFile, openSSLError()));
  }
  if (::SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Status::Error(
        fmt::format("tls: failed to load private key {}: {}", keyFile, openSSLError()));
  }
  if (::SSL_CTX_check_private_key(ctx) != 1) {
    return Status::Error(fmt::format("tls: private key {} does not match certificate {}: {}",
                                     keyFile, certFile, openSSLError()));
  }
  ::SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
  ::SSL_CTX_set_alpn_select_cb(ctx, selectALPN, nullptr);
  return context;
}

// These shortages can pass when other sockets or files are closed, so accept() waits kAcceptRetry
// and tries again instead of ending the server. Retrying at once would spin, since the waiting
// client keeps the listener ready.
bool outOfDescriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// The loop as seen by replies from other threads: gone once the server is destroyed.
struct LoopHandle {
  // Held while a reply tests `loop` and posts to it, and while ~Impl sets it to null, so the loop
  // cannot be destroyed between the test and the post.
  std::mutex lock;
  asio::io_context* loop = nullptr;  // guarded by lock
};

class Connection;

}  // namespace

struct Server::Impl {
  AsyncHandler handler;
  std::unique_ptr<asio::ssl::context> tls;  // null for plain HTTP
  std::shared_ptr<LoopHandle> handle = std::make_shared<LoopHandle>();
  // Atomic because Stop may run on another thread than the loop. Once set, no new accept is
  // started from a completed one, and Serve reports the end of the loop as OK.
  std::atomic<bool> stopped{false};
  size_t maxConnections = kMaxConnections;
  // Below: touched on the loop thread only. The connections hold references into the members
  // above, so the loop (which owns their pending operations) is declared after them.
  asio::io_context loop{1};
  tcp::acceptor acceptor{loop};
  asio::steady_timer retry{loop};
  // Keyed by the raw pointer so that a connection can remove itself with `this`. The entry keeps
  // an HTTP/1.1 connection alive while it has no pending operation, as when a handler is still
  // working on its request.
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections;
  Status failure;

  ~Impl();
  void accept();
  void closeAll();
  // A reply that runs `answer` on the loop thread, unless the server is gone by then. Only its
  // first call counts.
  Reply replyTo(std::function<void(Response)> answer);
  // Hands `req` to the handler; an exception from it is answered with a bare 500.
  void serve(Request req, std::function<void(Response)> answer);
};

namespace {

// One accepted connection. Owned by Server::Impl::connections; pending operations hold it too.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(Server::Impl& server) : server(server) {}
  virtual ~Connection() = default;
  virtual void Start() = 0;
  // Closes the socket at once; the object goes when its last operation has ended.
  virtual void Close() = 0;

 protected:
  // Erasing may drop the last owner, so the caller must hold the connection by a shared_ptr, as
  // the completion handlers do through `self`. A missing key is ignored, which lets Close run more
  // than once.
  void forget() { server.connections.erase(this); }
  Server::Impl& server;
};

Request toRequest(http::request<http::string_body>&& msg) {
  Headers headers;
  for (const auto& field : msg) {
    headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  return NewRequest(std::string(msg.method_string()), std::string(msg.target()), std::move(headers),
                    msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1", std::move(msg.body()));
}

// HTTP/1.1 on `Stream` (a beast::tcp_stream or a TLSStream): one request at a time, in order.
template <typename Stream>
class HTTP1Connection final : public Connection {
 public:
  HTTP1Connection(Server::Impl& server, Stream stream, beast::flat_buffer buffer)
      : Connection(server), stream(std::move(stream)), buffer(std::move(buffer)) {}

  void Start() override { readHeader(); }

  void Close() override {
    error_code ignored;
    socket().close(ignored);
    forget();
  }

 private:
  tcp::socket& socket() { return beast::get_lowest_layer(stream).socket(); }
  beast::tcp_stream& tcpStream() { return beast::get_lowest_layer(stream); }

  // Starts one request. When bytes are left in the buffer, as after two requests sent in a row, it
  // parses on at once under a new time limit; when none are left it waits for the next request
  // first.
  void readHeader() {
    if (!first && buffer.size() == 0) {
      waitForRequest();
      return;
    }
    // A Beast parser takes a single message, so each request gets a new one. The buffer stays,
    // since it may hold bytes read beyond the previous message.
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser->body_limit(kMaxBodyBytes);
    if (!first) {
      tcpStream().expires_after(kHeaderTimeout);
    }
    first = false;
    http::async_read_header(stream, buffer, *parser,
                            [self = shared(), this](error_code ec, size_t) {
                              if (ec) {
                                failed(ec);
                                return;
                              }
                              // A request without a body is complete after its header, so the body
                              // step and its time limit are skipped.
                              if (parser->is_done()) {
                                dispatch();
                                return;
                              }
                              readBody();
                            });
  }

  // An idle keep-alive connection: the next request's first bytes, within kIdleTimeout.
  void waitForRequest() {
    tcpStream().expires_after(kIdleTimeout);
    // A plain read instead of a header read, so that idle time and header time have separate
    // limits. The bytes go into the buffer, where the parser finds them.
    stream.async_read_some(buffer.prepare(4096), [self = shared(), this](error_code ec, size_t n) {
      if (ec) {
        Close();
        return;
      }
      buffer.commit(n);
      tcpStream().expires_after(kHeaderTimeout);
      first = true;  // the header's time now runs from this first byte
      readHeader();
    });
  }

  void readBody() {
    // Set once for all reads of the body, so a client that sends it in small pieces does not
    // extend the limit.
    tcpStream().expires_after(kIOTimeout);
    http::async_read(stream, buffer, *parser, [self = shared(), this](error_code ec, size_t) {
      if (ec) {
        failed(ec);
        return;
      }
      dispatch();
    });
  }

  // Sorts a read error into an answer or a plain close. The limits are picked out first, as they
  // share Beast's HTTP error category with malformed input, which gets 400. end_of_stream and
  // partial_message are in that category too, but mean that the peer stopped sending, so they
  // close without an answer.
  void failed(const error_code& ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      refuse(431);
    } else if (ec == http::error::body_limit) {
      refuse(413);
    } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      refuse(400);
    } else {
      Close();  // the peer went away, or its time ran out
    }
  }

  void dispatch() {
    // No time limit runs on the stream while the handler works; write() sets a new one.
    tcpStream().expires_never();
    http::request<http::string_body> msg = parser->release();
    // The message is moved into the request below, so what write() needs to know about it is kept
    // first.
    keepAlive = msg.keep_alive();
    head = msg.method() == http::verb::head;
    version = msg.version();
    Request req = toRequest(std::move(msg));
    // Weak, so that a request still being answered does not keep a closed connection in memory. A
    // reply that comes too late finds nothing to lock and is dropped.
    std::weak_ptr<HTTP1Connection> weak = shared();
    server.serve(std::move(req), [weak](Response res) {
      if (auto self = weak.lock()) {
        self->write(std::move(res), false);
      }
    });
  }

  // An answer without the request's body having been read; the connection then closes.
  void refuse(int status) {
    Response res;
    res.Status = status;
    // No message was released from the parser, so `version` and `head` may still describe the
    // previous request; the refusal must not inherit them.
    version = 11;
    head = false;
    write(std::move(res), true);
  }

  void write(Response res, bool refusal) {
    // The connection may have been closed while the handler worked, and then its answer goes
    // nowhere.
    if (!socket().is_open()) {
      return;
    }
    // Beast throws on a status above 999, so 1000 becomes 500; 0 and negative values become 200.
    const int status = res.Status <= 0 ? 200 : (res.Status > 999 ? 500 : res.Status);
    // async_write refers to the message until it completes, so the completion handler shares its
    // ownership.
    auto out = std::make_shared<http::response<http::string_body>>();
    out->version(version);
    out->result(static_cast<unsigned>(status));
    for (const auto& [name, value] : res.Headers) {
      // Length, framing and connection handling are decided below, and a handler's own fields
      // could contradict them. Other fields are inserted, not set, so repeated names such as
      // Set-Cookie survive.
      if (!SameName(name, "Content-Length") && !SameName(name, "Transfer-Encoding") &&
          !SameName(name, "Connection")) {
        out->insert(name, value);
      }
    }
    const bool close = refusal || !keepAlive;
    out->keep_alive(!close);
    // A 204 or 304 carries no body and no Content-Length.
    if (status != 204 && status != 304) {
      if (!head) {
        out->body() = std::move(res.Body);
      }
      out->prepare_payload();
    }
    if (close && version == 11) {
      out->set(http::field::connection, "close");
    }
    tcpStream().expires_after(kIOTimeout);
    http::async_write(stream, *out,
                      [self = shared(), this, out, close, refusal](error_code ec, size_t) {
                        if (ec) {
                          Close();
                          return;
                        }
                        if (refusal) {
                          drain();
                        } else if (close) {
                          error_code ignored;
                          socket().shutdown(tcp::socket::shutdown_send, ignored);
                          Close();
                        } else {
                          // The next request is read only after this answer has been written,
                          // which keeps the answers in the order of the requests.
                          readHeader();
                        }
                      });
  }

  // Reads and drops what the client still sends, for at most kDrainTimeout, then closes.
  void drain() {
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Set in the first round only. drain() calls itself after each read, and a new limit each time
    // would let a client that keeps sending hold the connection open.
    if (!drainUntil) {
      drainUntil = Clock::now() + kDrainTimeout;
    }
    tcpStream().expires_at(*drainUntil);
    scratch.resize(16 * 1024);
    // Reads from TCP even when the connection uses TLS: the bytes are dropped, so there is no need
    // to decrypt them.
    tcpStream().async_read_some(asio::buffer(scratch),
                                [self = shared(), this](error_code ec, size_t) {
                                  if (ec || Clock::now() >= *drainUntil) {
                                    Close();
                                    return;
                                  }
                                  drain();
                                });
  }

  std::shared_ptr<HTTP1Connection> shared() {
    return std::static_pointer_cast<HTTP1Connection>(shared_from_this());
  }

  Stream stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  bool first = true;  // the next header's time limit is already running
  bool keepAlive = true;
  bool head = false;
  unsigned version = 11;
  std::optional<Clock::time_point> drainUntil;
  std::string scratch;
};

// h2 over TLS: reads and writes overlap; a timer of its own enforces the time limits.
class HTTP2Connection final : public Connection {
 public:
  HTTP2Connection(Server::Impl& server, TLSStream stream)
      : Connection(server), stream(std::move(stream)), timer(server.loop) {}

  void Start() override {
    // The session belongs to this connection and is given the callback; a shared_ptr inside it
    // could form a cycle that keeps both alive.
    std::weak_ptr<HTTP2Connection> weak = shared();
    auto made = detail::Http2Session::New([weak](int32_t id, Request req) {
      if (auto self = weak.lock()) {
        self->serve(id, std::move(req));
      }
    });
    if (!made.ok()) {
      Close();
      return;
    }
    session = std::move(*made);
    idleSince = Clock::now();
    tick();
    // From here reading and writing run side by side; flush() sends what the new session has
    // ready, if anything.
    read();
    flush();
  }

  void Close() override {
    error_code ignored;
    timer.cancel();
    beast::get_lowest_layer(stream).socket().close(ignored);
    forget();
  }

 private:
  std::shared_ptr<HTTP2Connection> shared() {
    return std::static_pointer_cast<HTTP2Connection>(shared_from_this());
  }

  void serve(int32_t id, Request req) {
    std::weak_ptr<HTTP2Connection> weak = shared();
    // `id` ties the answer to its stream, since several requests may be under way at once and
    // finish in another order than they came.
    server.serve(std::move(req), [weak, id](Response res) {
      if (auto self = weak.lock(); self && self->session) {
        self->session->Answer(id, std::move(res));
        self->flush();
      }
    });
  }

  void read() {
    stream.async_read_some(asio::buffer(in), [self = shared(), this](error_code ec, size_t n) {
      if (ec) {
        Close();
        return;
      }
      // After an error no further read is started, but flush() still sends what the session has
      // queued and closes once that is out.
      if (Status s = session->Receive(in.data(), n); !s.ok()) {
        closing = true;
      }
      flush();
      if (!closing && session->Alive()) {
        read();
      }
    });
  }

  // Keeps at most one write in flight, because async_write reads from `out` until it completes. A
  // call during a write returns at once; the completion calls flush() again and picks up what has
  // gathered meanwhile. With nothing left to send, it closes a connection whose session is over
  // and otherwise waits for the next call.
  void flush() {
    if (writing || !beast::get_lowest_layer(stream).socket().is_open()) {
      return;
    }
    out.clear();
    if (Status s = session->TakeOutput(out, kHTTP2WriteChunk); !s.ok()) {
      closing = true;
    }
    if (out.empty()) {
      if (closing || !session->Alive()) {
        Close();
      }
      return;
    }
    writing = true;
    // The time limit counts per write, so a long answer that the client reads steadily is not cut
    // off.
    writeStarted = Clock::now();
    asio::async_write(stream, asio::buffer(out), [self = shared(), this](error_code ec, size_t) {
      writing = false;
      if (ec) {
        Close();
        return;
      }
      flush();
    });
  }

  // Once a second: an idle connection, a request arriving too slowly, or an answer left unread
  // ends the connection.
  void tick() {
    timer.expires_after(kHTTP2Tick);
    timer.async_wait([self = shared(), this](error_code ec) {
      if (ec || !beast::get_lowest_layer(stream).socket().is_open()) {
        return;
      }
      const auto now = Clock::now();
      // Idle time runs only while no stream is open; a slow handler or a long answer moves its
      // start forward at each tick.
      if (session->OpenStreams() != 0) {
        idleSince = now;
      }
      const auto oldest = session->OldestIncomplete();
      // Limits are compared once per tick, so with a tick of one second a connection may outlive
      // its limit by about that much.
      if (now - idleSince >= kIdleTimeout || (oldest && now - *oldest >= kHeaderTimeout) ||
          (writing && now - writeStarted >= kIOTimeout)) {
        Close();
        return;
      }
      tick();
    });
  }

  TLSStream stream;
  asio::steady_timer timer;
  std::unique_ptr<detail::Http2Session> session;
  std::array<uint8_t, 16 * 1024> in{};
  std::string out;  // the write in flight
  bool writing = false;
  bool closing = false;
  Clock::time_point idleSince;
  Clock::time_point writeStarted;
};

// A TLS connection before its protocol is known. The TLS stream (about 84 KB) is made only once
// the first byte has arrived, so idle connections stay small.
class TLSHandshake final : public Connection {
 public:
  TLSHandshake(Server::Impl& server, tcp::socket socket)
      : Connection(server), socket(std::move(socket)), timer(server.loop) {}

  void Start() override {
    // One deadline covers the wait for the first byte, the handshake and, with HTTP/1.1, the first
    // request's header. A client cannot gain time by being slow at each step.
    deadline = Clock::now() + kHeaderTimeout;
    timer.expires_at(deadline);
    timer.async_wait([self = shared_from_this(), this](error_code ec) {
      if (!ec) {
        Close();
      }
    });
    // Waits until data is there without taking it, so the handshake still reads the client's bytes
    // from the start.
    socket.async_wait(tcp::socket::wait_read, [self = shared_from_this(), this](error_code ec) {
      if (ec || !socket.is_open()) {
        Close();
        return;
      }
      handshake();
    });
  }

  void Close() override {
    error_code ignored;
    timer.cancel();
    socket.close(ignored);
    // The open socket is in `socket` before handshake() and inside `tls` after it. Closing the
    // emptied one has no effect, so both are tried.
    if (tls) {
      beast::get_lowest_layer(*tls).socket().close(ignored);
    }
    forget();
  }

 private:
  void handshake() {
    // The stream's own timer takes over with the same deadline.
    timer.cancel();
    tls.emplace(beast::tcp_stream(std::move(socket)), *server.tls);
    beast::get_lowest_layer(*tls).expires_at(deadline);
    tls->async_handshake(asio::ssl::stream_base::server,
                         [self = shared_from_this(), this](error_code ec) {
                           if (ec) {
                             Close();
                             return;
                           }
                           handOver();
                         });
  }

  void handOver() {
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    ::SSL_get0_alpn_selected(tls->native_handle(), &protocol, &length);
    // When no protocol was agreed, the length is 0 and the comparison stops before memcmp could
    // see the null pointer; the connection then speaks HTTP/1.1.
    const bool h2 = length == sizeof kALPNH2 && std::memcmp(protocol, kALPNH2, length) == 0;
    std::shared_ptr<Connection> next;
    if (h2) {
      // HTTP2Connection keeps time with its own timer; the handshake's deadline left on the stream
      // would cut it off in the middle of its work.
      beast::get_lowest_layer(*tls).expires_never();
      next = std::make_shared<HTTP2Connection>(server, std::move(*tls));
    } else {
      // The rest of the first request's time limit still runs on the stream.
      next = std::make_shared<HTTP1Connection<TLSStream>>(server, std::move(*tls),
                                                          beast::flat_buffer());
    }
    tls.reset();
    // The successor enters the map before this object leaves it. After forget() only the `self` of
    // the running completion handler keeps this object alive, so nothing may rely on the map's
    // entry any more.
    server.connections.emplace(next.get(), next);
    forget();
    next->Start();
  }

  tcp::socket socket;
  asio::steady_timer timer;
  Clock::time_point deadline;
  std::optional<TLSStream> tls;
};

}  // namespace

Server::Impl::~Impl() {
  {
    // Comes before anything is closed: a reply that already holds the lock finishes posting, and
    // later ones find null and return.
    std::lock_guard<std::mutex> hold(handle->lock);
    handle->loop = nullptr;
  }
  closeAll();
}

void Server::Impl::closeAll() {
  error_code ignored;
  acceptor.close(ignored);
  retry.cancel();
  // Each Close erases its entry from `connections`, which would break a loop over that map, so the
  // entries are moved out first. `open` also keeps each connection alive until its Close has
  // returned.
  auto open = std::move(connections);
  connections.clear();
  for (auto& [raw, connection] : open) {
    connection->Close();
  }
}

Reply Server::Impl::replyTo(std::function<void(Response)> answer) {
  // Shared by the copies of one reply and exchanged atomically, so when two threads answer at the
  // same time, one of them wins and the other is ignored.
  auto replied = std::make_shared<std::atomic<bool>>(false);
  return [handle = handle, replied, answer = std::move(answer)](Response res) mutable {
    if (replied->exchange(true)) {
      return;  // a request is answered once
    }
    std::unique_lock<std::mutex> hold(handle->lock);
    if (handle->loop == nullptr) {
      return;
    }
    if (handle->loop->get_executor().running_in_this_thread()) {
      // On the loop already: the loop cannot go away meanwhile.
      hold.unlock();
      answer(std::move(res));
      return;
    }
    asio::post(*handle->loop, [answer = std::move(answer), res = std::move(res)]() mutable {
      answer(std::move(res));
    });
  };
}

void Server::Impl::serve(Request req, std::function<void(Response)> answer) {
  Reply reply = replyTo(std::move(answer));
  try {
    handler(std::move(req), reply);
  } catch (...) {
    // If the handler had already replied before it threw, this 500 is the second call and is
    // dropped.
    Response res;
    res.Status = 500;
    reply(std::move(res));
  }
}

// Takes one connection and then arms itself again. The pending accept also gives the loop work, so
// that run() does not return while the server is idle. It is not armed again after a stop or after
// an error that ends the server.
void Server::Impl::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (stopped.load() || !acceptor.is_open()) {
      return;
    }
    if (ec) {
      if (outOfDescriptors(ec)) {
        retry.expires_after(kAcceptRetry);
        retry.async_wait([this](error_code waitError) {
          if (!waitError) {
            accept();
          }
        });
        return;
      }
      // These errors concern a single incoming connection or a passing state, not the listener, so
      // accepting goes on.
      if (ec == asio::error::connection_aborted || ec.value() == EPROTO || ec.value() == EPERM ||
          ec == asio::error::try_again) {
        accept();
        return;
      }
      // Stopping the loop makes run() return in Serve, which then reports this failure.
      failure = Status::Error(fmt::format("accept tcp: {}", ec.message()));
      loop.stop();
      return;
    }
    // At the limit a new client is closed without an answer. Accepting continues, so the next
    // client gets in as soon as an earlier connection has ended.
    if (connections.size() >= maxConnections) {
      error_code ignored;
      socket.close(ignored);
      accept();
      return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<Connection> connection;
    if (tls) {
      connection = std::make_shared<TLSHandshake>(*this, std::move(socket));
    } else {
      beast::tcp_stream stream(std::move(socket));
      stream.expires_after(kHeaderTimeout);
      connection = std::make_shared<HTTP1Connection<beast::tcp_stream>>(*this, std::move(stream),
                                                                        beast::flat_buffer());
    }
    // Must come before Start, which may close the connection at once: its forget() would find no
    // entry yet, and a dead connection would then be added and counted against the limit.
    connections.emplace(connection.get(), connection);
    connection->Start();
    accept();
  });
}

Server::Server(std::unique_ptr<Impl> impl, std::string address, int port)
    : impl(std::move(impl)), address(std::move(address)), port(port) {}

Server::~Server() = default;

namespace {

Result<std::unique_ptr<Server::Impl>> newImpl(AsyncHandler handler,
                                              std::unique_ptr<asio::ssl::context> tls,
                                              const utils::ListeningSocket& bound) {
  auto impl = std::make_unique<Server::Impl>();
  impl->handler = std::move(handler);
  impl->tls = std::move(tls);
  impl->handle->loop = &impl->loop;
  error_code ec;
  // Brackets mark an IPv6 address, as in "[::1]:80". The acceptor needs the family of the socket
  // it takes over.
  const int family = bound.Address.starts_with("[") ? AF_INET6 : AF_INET;
  impl->acceptor.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), bound.Fd, ec);
  // After a failed assign the acceptor does not own the descriptor, so it is closed here; after a
  // successful one the acceptor closes it.
  if (ec) {
    ::close(bound.Fd);
    return Status::Error(fmt::format("listen tcp {}: {}", bound.Address, ec.message()));
  }
  return impl;
}

// Runs the router on the loop thread, so the listener's other connections wait until ServeHTTP
// returns. The router is held by reference and must outlive the server.
AsyncHandler routerHandler(const Router& router) {
  return [&router](Request req, Reply reply) {
    Response res;
    router.ServeHTTP(req, res);
    reply(std::move(res));
  };
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Listen(AsyncHandler handler, std::string_view address) {
  Result<utils::ListeningSocket> bound = utils::ListenTCP(address);
  if (!bound.ok()) {
    return bound.status();
  }
  auto impl = newImpl(std::move(handler), nullptr, *bound);
  if (!impl.ok()) {
    return impl.status();
  }
  return std::unique_ptr<Server>(new Server(std::move(*impl), bound->Address, bound->Port));
}

Result<std::unique_ptr<Server>> Server::Listen(const Router& router, std::string_view address) {
  return Listen(routerHandler(router), address);
}

Result<std::unique_ptr<Server>> Server::ListenTLS(const Router& router, std::string_view address,
                                                  const std::string& certFile,
                                                  const std::string& keyFile) {
  // Loaded before binding, so a bad certificate or key is reported without the port having been
  // opened.
  auto tls = newTLSContext(certFile, keyFile);
  if (!tls.ok()) {
    return tls.status();
  }
  Result<utils::ListeningSocket> bound = utils::ListenTCP(address);
  if (!bound.ok()) {
    return bound.status();
  }
  auto impl = newImpl(routerHandler(router), std::move(*tls), *bound);
  if (!impl.ok()) {
    return impl.status();
  }
  return std::unique_ptr<Server>(new Server(std::move(*impl), bound->Address, bound->Port));
}

// Blocks the calling thread, which becomes the loop thread, until Stop or a failure.
Status Server::Serve(bool startLine) {
  const std::string line =
      startLine ? fmt::format("⇨ {} server started on {}\n", impl->tls ? "https" : "http", address)
                : std::string();
  // A write may take only part of the line or be interrupted, so the rest is sent again. Any other
  // failure gives up on the line, and serving goes on without it.
  for (std::string_view rest = line; !rest.empty();) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // After an earlier Stop the loop is not started at all. A Stop that comes later queues its work,
  // and run() below picks it up.
  if (impl->stopped.load()) {
    return OkStatus();
  }
  impl->accept();
  try {
    impl->loop.run();
  } catch (const std::exception& e) {
    impl->failure = Status::Error(fmt::format("serve {}: {}", address, e.what()));
  }
  // Once Stop was called, the result is OK even if a failure was noted meanwhile. Without it any
  // end of the loop is an error, with a general text when no cause was recorded.
  if (impl->stopped.load()) {
    return OkStatus();
  }
  return impl->failure.ok() ? Status::Error(fmt::format("serve {}: the loop ended", address))
                            : impl->failure;
}

void Server::SetMaxConnectionsForTest(size_t limit) { impl->maxConnections = limit; }

// Sets only the atomic flag on the calling thread and posts the rest, because the acceptor and the
// connections may be touched on the loop thread only. The flag comes first, so an accept that
// completes before the posted work runs already sees it.
void Server::Stop() {
  impl->stopped.store(true);
  asio::post(impl->loop, [impl = impl.get()] {
    impl->closeAll();
    impl->loop.stop();
  });
}

// Returns when Serve does; the server lives in this call, so its destructor closes what is still
// open.
Status ListenAndServe(const Router& router, std::string_view address) {
  Result<std::unique_ptr<Server>> server = Server::Listen(router, address);
  if (!server.ok()) {
    return server.status();
  }
  return (*server)->Serve();
}

Status ListenAndServeTLS(const Router& router, std::string_view address,
                         const std::string& certFile, const std::string& keyFile) {
  Result<std::unique_ptr<Server>> server = Server::ListenTLS(router, address, certFile, keyFile);
  if (!server.ok()) {
    return server.status();
  }
  return (*server)->Serve();
}

}  // namespace dmzproxy::httprouter
