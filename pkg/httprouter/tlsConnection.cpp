// HTTPS: the listener's TLS context with ALPN ("h2", then "http/1.1"), and a connection until
// its handshake is done and its protocol known.

#include "pkg/httprouter/transport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/ssl.hpp>

namespace dmzproxy::httprouter::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Neither array has a terminating NUL, so sizeof gives the protocol name's length as it stands on
// the wire: 2 and 8.
constexpr unsigned char kALPNH2[] = {'h', '2'};
constexpr unsigned char kALPNHTTP11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};

// Takes the oldest error of this thread's OpenSSL queue, then empties the queue so that leftovers
// are not reported by a later failure.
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

// Opens the file only to learn whether it can be read, so that a wrong path is reported with the
// system's reason before OpenSSL is involved.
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
  // The outer loop goes through the server's preferences, so the client's order does not matter:
  // an offer of "http/1.1", "h2" still selects h2.
  for (const auto& [wanted, size] :
       {std::pair{kALPNH2, sizeof kALPNH2}, std::pair{kALPNHTTP11, sizeof kALPNHTTP11}}) {
    // Each entry is a length byte and then the name. For 2,"h2",8,"http/1.1" (12 bytes), `i` goes
    // 0, 3, 12.
    for (unsigned int i = 0; i < inLength;) {
      const unsigned int length = in[i];
      // An entry that claims more bytes than are left ends this pass before anything is read
      // beyond the list.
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
  // NOACK lets the handshake go on without ALPN, where a fatal alert would end it.
  return SSL_TLSEXT_ERR_NOACK;
}

// A TLS connection before its protocol is known. The TLS stream (about 84 KB) is made only once
// the first byte has arrived, so idle connections stay small.
class TLSHandshake final : public Connection {
 public:
  TLSHandshake(Server::Impl& server, tcp::socket socket)
      : Connection(server), socket(std::move(socket)), timer(server.loop) {}

  void Start() override {
    // Fixed once, as a point in time: the wait for the first byte and the handshake share it, and
    // the handshake gets only what the wait has left over.
    deadline = Clock::now() + kHeaderTimeout;
    timer.expires_at(deadline);
    // Cancelling the timer ends this wait with an error, so only a real expiry closes the
    // connection.
    timer.async_wait(guarded([this](error_code ec) {
      if (!ec) {
        Close();
      }
    }));
    // Waits for readability without reading: the client's first bytes must stay in the socket for
    // the TLS stream.
    socket.async_wait(tcp::socket::wait_read, guarded([this](error_code ec) {
                        // A wait that had already succeeded when Close() ran still arrives here
                        // without an error, hence the look at the socket itself.
                        if (ec || !socket.is_open()) {
                          Close();
                          return;
                        }
                        handshake();
                      }));
  }

  // The descriptor is in `socket` before the handshake and in `tls` afterwards, so both are closed
  // and errors ignored. forget() comes last because it may drop the last reference to this object.
  // A second call does no harm.
  void Close() override {
    error_code ignored;
    timer.cancel();
    socket.close(ignored);
    if (tls) {
      beast::get_lowest_layer(*tls).socket().close(ignored);
    }
    forget();
  }

 private:
  void handshake() {
    timer.cancel();
    tls.emplace(beast::tcp_stream(std::move(socket)), *server.tls);
    // From here the stream's own timeout replaces `timer`; when it expires, the handshake ends
    // with an error and the handler closes.
    beast::get_lowest_layer(*tls).expires_at(deadline);
    tls->async_handshake(asio::ssl::stream_base::server, guarded([this](error_code ec) {
                           if (ec) {
                             Close();
                             return;
                           }
                           handOver();
                         }));
  }

  void handOver() {
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    ::SSL_get0_alpn_selected(tls->native_handle(), &protocol, &length);
    // Without a negotiated protocol `length` is 0 and `protocol` null; the length test then fails
    // first, and memcmp never sees the null pointer.
    const bool h2 = length == sizeof kALPNH2 && std::memcmp(protocol, kALPNH2, length) == 0;
    std::shared_ptr<Connection> next;
    if (h2) {
      beast::get_lowest_layer(*tls).expires_never();
      next = NewHTTP2Connection(server, std::move(*tls));
    } else {
      // The rest of the first request's time limit still runs on the stream.
      next = NewHTTP1Connection(server, std::move(*tls));
    }
    // `next` already owns the stream. This connection leaves the map before its successor enters,
    // so the two are never listed together. The handler that is running holds a reference, which
    // keeps `server` usable after forget().
    tls.reset();
    forget();
    server.adopt(std::move(next));
  }

  tcp::socket socket;
  asio::steady_timer timer;
  Clock::time_point deadline;
  // Empty until the first byte arrives, and again after the hand-over.
  std::optional<TLSStream> tls;
};

}  // namespace

// Server authentication only: no client certificate is asked for.
Result<std::unique_ptr<asio::ssl::context>> NewTLSContext(const std::string& certFile,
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
  // Finds a key and certificate that do not belong together during setup, not at the first
  // client's handshake.
  if (::SSL_CTX_check_private_key(ctx) != 1) {
    return Status::Error(fmt::format("tls: private key {} does not match certificate {}: {}",
                                     keyFile, certFile, openSSLError()));
  }
  ::SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
  ::SSL_CTX_set_alpn_select_cb(ctx, selectALPN, nullptr);
  return context;
}

// The connection is not started yet. It has to be owned by a shared_ptr before Start(), because
// guarded() calls shared_from_this().
std::shared_ptr<Connection> NewTLSConnection(Server::Impl& server, tcp::socket socket) {
  return std::make_shared<TLSHandshake>(server, std::move(socket));
}

}  // namespace dmzproxy::httprouter::detail
