// h2 over TLS: Http2Session (nghttp2) fed by the stream's reads, its output written out, and a
// timer of its own for the time limits, since reads and writes overlap.

#include "pkg/httprouter/transport.h"

#include <array>
#include <string>

#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "pkg/httprouter/http2Session.h"

namespace dmzproxy::httprouter::detail {

namespace {

using Clock = std::chrono::steady_clock;

// How often an HTTP/2 connection checks its time limits.
constexpr std::chrono::seconds kHTTP2Tick{1};
// The most an HTTP/2 connection takes from nghttp2 for one write.
constexpr size_t kHTTP2WriteChunk = 64 * 1024;

class HTTP2Connection final : public Connection {
 public:
  HTTP2Connection(Server::Impl& server, TLSStream stream)
      : Connection(server), stream(std::move(stream)), timer(server.loop) {}

  void Start() override {
    std::weak_ptr<HTTP2Connection> weak = shared();
    auto made = Http2Session::New([weak](int32_t id, Request req) {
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

  // Called from within Receive, or later from a reply. An answer made during Receive is only
  // queued: nghttp2 forbids taking output inside its callbacks, and read() flushes after Receive.
  void serve(int32_t id, Request req) {
    std::weak_ptr<HTTP2Connection> weak = shared();
    server.serve(std::move(req), [weak, id](Response res) {
      if (auto self = weak.lock(); self && self->session) {
        self->guarded([&self, id, &res] {
          self->session->Answer(id, std::move(res));
          if (!self->receiving) {
            self->flush();
          }
        })();
      }
    });
  }

  void read() {
    stream.async_read_some(asio::buffer(in), guarded([this](error_code ec, size_t n) {
                             if (ec) {
                               Close();
                               return;
                             }
                             receiving = true;
                             const Status s = session->Receive(in.data(), n);
                             receiving = false;
                             if (!s.ok()) {
                               closing = true;
                             }
                             flush();
                             if (!closing && session->Alive()) {
                               read();
                             }
                           }));
  }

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
    writeStarted = Clock::now();
    asio::async_write(stream, asio::buffer(out), guarded([this](error_code ec, size_t) {
                        writing = false;
                        if (ec) {
                          Close();
                          return;
                        }
                        flush();
                      }));
  }

  // Once a second: an idle connection, a request arriving too slowly, a write that does not
  // finish, or an answer that sends nothing (its client withholds the window) ends the
  // connection. Answers that wait for window do not keep the connection from being idle.
  void tick() {
    timer.expires_after(kHTTP2Tick);
    timer.async_wait(guarded([this](error_code ec) {
      if (ec || !beast::get_lowest_layer(stream).socket().is_open()) {
        return;
      }
      const auto now = Clock::now();
      if (session->BusyStreams() != 0) {
        idleSince = now;
      }
      const auto oldest = session->OldestIncomplete();
      const auto stalled = session->OldestStalledAnswer();
      if (now - idleSince >= kIdleTimeout || (oldest && now - *oldest >= kHeaderTimeout) ||
          (writing && now - writeStarted >= kIOTimeout) ||
          (stalled && now - *stalled >= kIOTimeout)) {
        Close();
        return;
      }
      tick();
    }));
  }

  TLSStream stream;
  asio::steady_timer timer;
  std::unique_ptr<Http2Session> session;
  std::array<uint8_t, 16 * 1024> in{};
  std::string out;  // the write in flight
  bool writing = false;
  bool receiving = false;  // inside session->Receive
  bool closing = false;
  Clock::time_point idleSince;
  Clock::time_point writeStarted;
};

}  // namespace

std::shared_ptr<Connection> NewHTTP2Connection(Server::Impl& server, TLSStream stream) {
  return std::make_shared<HTTP2Connection>(server, std::move(stream));
}

}  // namespace dmzproxy::httprouter::detail
