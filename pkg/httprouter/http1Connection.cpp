// HTTP/1.1 on Boost.Beast, over plain TCP or TLS: one request at a time, answered in order. The
// costly file of the transport to compile: the Beast parser and serializer for both streams.

#include "pkg/httprouter/transport.h"

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace dmzproxy::httprouter::detail {

namespace {

namespace http = beast::http;
using Clock = std::chrono::steady_clock;

// Beast's request parser, with the header fields counted as the request holds them: each at its
// bytes plus kHeaderFieldOverhead, and their number, so that a flood of tiny fields is refused
// (as header_limit, answered 431) before it is stored. Beast bounds the wire bytes.
class RequestParser final : public http::request_parser<http::string_body> {
 public:
  RequestParser() {
    header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    body_limit(kMaxBodyBytes);
  }

 private:
  // beast::http::basic_parser
  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                     error_code& ec) override {
    fieldBytes += nameText.size() + value.size() + kHeaderFieldOverhead;
    if (++fields > kMaxHeaderFields || fieldBytes > kMaxHeaderBytes) {
      ec = http::error::header_limit;
      return;
    }
    get().insert(name, nameText, value);
  }

  size_t fields = 0;
  size_t fieldBytes = 0;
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
  HTTP1Connection(Server::Impl& server, Stream stream)
      : Connection(server), stream(std::move(stream)) {}

  void Start() override { readHeader(); }

  void Close() override {
    error_code ignored;
    socket().close(ignored);
    forget();
  }

 private:
  tcp::socket& socket() { return beast::get_lowest_layer(stream).socket(); }
  beast::tcp_stream& tcpStream() { return beast::get_lowest_layer(stream); }

  void readHeader() {
    if (!first && buffer.size() == 0) {
      waitForRequest();
      return;
    }
    parser.emplace();
    if (!first) {
      tcpStream().expires_after(kHeaderTimeout);
    }
    first = false;
    http::async_read_header(stream, buffer, *parser, guarded([this](error_code ec, size_t) {
                              if (ec) {
                                failed(ec);
                                return;
                              }
                              if (parser->is_done()) {
                                dispatch();
                              } else {
                                readBody();
                              }
                            }));
  }

  // An idle keep-alive connection: the next request's first bytes, within kIdleTimeout.
  void waitForRequest() {
    tcpStream().expires_after(kIdleTimeout);
    stream.async_read_some(buffer.prepare(4096), guarded([this](error_code ec, size_t n) {
                             if (ec) {
                               Close();
                               return;
                             }
                             buffer.commit(n);
                             tcpStream().expires_after(kHeaderTimeout);
                             first = true;  // the header's time now runs from this first byte
                             readHeader();
                           }));
  }

  void readBody() {
    tcpStream().expires_after(kIOTimeout);
    http::async_read(stream, buffer, *parser, guarded([this](error_code ec, size_t) {
                       if (ec) {
                         failed(ec);
                         return;
                       }
                       dispatch();
                     }));
  }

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
    tcpStream().expires_never();
    http::request<http::string_body> msg = parser->release();
    parser.reset();
    keepAlive = msg.keep_alive();
    head = msg.method() == http::verb::head;
    version = msg.version();
    Request req = toRequest(std::move(msg));
    std::weak_ptr<HTTP1Connection> weak = shared();
    server.serve(std::move(req), [weak](Response res) {
      if (auto self = weak.lock()) {
        self->guarded([&self, &res] { self->write(std::move(res), false); })();
      }
    });
  }

  // An answer without the request's body having been read; the connection then closes.
  void refuse(int status) {
    parser.reset();
    Response res;
    res.Status = status;
    version = 11;
    head = false;
    write(std::move(res), true);
  }

  void write(Response res, bool refusal) {
    if (!socket().is_open()) {
      return;
    }
    const int status = res.Status <= 0 ? 200 : (res.Status > 999 ? 500 : res.Status);
    auto out = std::make_shared<http::response<http::string_body>>();
    out->version(version);
    out->result(static_cast<unsigned>(status));
    for (const auto& [name, value] : res.Headers) {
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
    http::async_write(stream, *out, guarded([this, out, close, refusal](error_code ec, size_t) {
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
                          readHeader();
                        }
                      }));
  }

  // Reads and drops what the client still sends, for at most kDrainTimeout, then closes.
  void drain() {
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (!drainUntil) {
      drainUntil = Clock::now() + kDrainTimeout;
    }
    tcpStream().expires_at(*drainUntil);
    scratch.resize(16 * 1024);
    tcpStream().async_read_some(asio::buffer(scratch), guarded([this](error_code ec, size_t) {
                                  if (ec || Clock::now() >= *drainUntil) {
                                    Close();
                                    return;
                                  }
                                  drain();
                                }));
  }

  std::shared_ptr<HTTP1Connection> shared() {
    return std::static_pointer_cast<HTTP1Connection>(shared_from_this());
  }

  Stream stream;
  beast::flat_buffer buffer;
  std::optional<RequestParser> parser;
  bool first = true;  // the next header's time limit is already running
  bool keepAlive = true;
  bool head = false;
  unsigned version = 11;
  std::optional<Clock::time_point> drainUntil;
  std::string scratch;
};

}  // namespace

std::shared_ptr<Connection> NewHTTP1Connection(Server::Impl& server, beast::tcp_stream stream) {
  return std::make_shared<HTTP1Connection<beast::tcp_stream>>(server, std::move(stream));
}

std::shared_ptr<Connection> NewHTTP1Connection(Server::Impl& server, TLSStream stream) {
  return std::make_shared<HTTP1Connection<TLSStream>>(server, std::move(stream));
}

}  // namespace dmzproxy::httprouter::detail
