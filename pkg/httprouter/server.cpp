#include "pkg/httprouter/server.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "pkg/utils/listenTCP.h"

namespace dmzproxy::httprouter {

namespace {

// Gives access to the listening socket, so that the socket is made here (with our options and
// with the system's error text on failure) and handed to the server.
template <typename Base>
class Adopting final : public Base {
 public:
  using Base::Base;
  std::atomic<socket_t>& ListeningSocket() { return this->svr_sock_; }
};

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

Status checkReadable(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    return Status::Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  std::fclose(file);
  return OkStatus();
}

// Server authentication only: no client certificate is asked for.
Status loadCredentials(SSL_CTX& ctx, const std::string& certFile, const std::string& keyFile) {
  for (const std::string* path : {&certFile, &keyFile}) {
    if (Status s = checkReadable(*path); !s.ok()) {
      return s;
    }
  }
  ::ERR_clear_error();
  if (::SSL_CTX_use_certificate_chain_file(&ctx, certFile.c_str()) != 1) {
    return Status::Error(
        fmt::format("tls: failed to load certificate {}: {}", certFile, openSSLError()));
  }
  if (::SSL_CTX_use_PrivateKey_file(&ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Status::Error(
        fmt::format("tls: failed to load private key {}: {}", keyFile, openSSLError()));
  }
  if (::SSL_CTX_check_private_key(&ctx) != 1) {
    return Status::Error(fmt::format("tls: private key {} does not match certificate {}: {}",
                                     keyFile, certFile, openSSLError()));
  }
  ::SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION);
  return OkStatus();
}

// Requests with a body must go through cpp-httplib's own dispatch, which reads the body first.
bool hasBodyToRead(const httplib::Request& req) {
  const bool reads = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
                     req.method == "DELETE";
  const std::string length = req.get_header_value("Content-Length");
  return reads && ((!length.empty() && length != "0") || req.has_header("Transfer-Encoding"));
}

}  // namespace

struct Server::Impl {
  std::unique_ptr<httplib::Server> server;
  std::atomic<socket_t>* socket = nullptr;  // the listening socket inside `server`
  bool tls = false;
};

namespace {

void wire(httplib::Server& server, const Router& router) {
  // Routing is the router's: every request goes to ServeHTTP. Requests without a body are taken
  // before cpp-httplib's own matching; the rest after it has read the body, through catch-all
  // patterns (whose input cpp-httplib bounds by its request-line limit).
  server.set_pre_routing_handler([&router](const httplib::Request& req, httplib::Response& res) {
    if (hasBodyToRead(req)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    router.ServeHTTP(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto serve = [&router](const httplib::Request& req, httplib::Response& res) {
    router.ServeHTTP(req, res);
  };
  server.Post(".*", serve);
  server.Put(".*", serve);
  server.Patch(".*", serve);
  server.Delete(".*", serve);
  // cpp-httplib sends "Content-Length: 0" with every empty reply; a 204 must carry none.
  server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 204) {
      res.headers.erase("Content-Length");
    }
  });
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl, std::string address, int port)
    : impl(std::move(impl)), address(std::move(address)), port(port) {}

Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Listen(const Router& router, std::string_view address) {
  Result<utils::ListeningSocket> bound = utils::ListenTCP(address);
  if (!bound.ok()) {
    return bound.status();
  }
  auto server = std::make_unique<Adopting<httplib::Server>>();
  wire(*server, router);
  auto impl = std::make_unique<Impl>();
  impl->socket = &server->ListeningSocket();
  impl->socket->store(bound->Fd);
  impl->server = std::move(server);
  return std::unique_ptr<Server>(new Server(std::move(impl), bound->Address, bound->Port));
}

Result<std::unique_ptr<Server>> Server::ListenTLS(const Router& router, std::string_view address,
                                                  const std::string& certFile,
                                                  const std::string& keyFile) {
  Status loaded;
  auto server = std::make_unique<Adopting<httplib::SSLServer>>([&](SSL_CTX& ctx) {
    loaded = loadCredentials(ctx, certFile, keyFile);
    return loaded.ok();
  });
  if (!loaded.ok()) {
    return loaded;
  }
  if (!server->is_valid()) {
    return Status::Error("tls: cannot create a TLS context: " + openSSLError());
  }
  Result<utils::ListeningSocket> bound = utils::ListenTCP(address);
  if (!bound.ok()) {
    return bound.status();
  }
  wire(*server, router);
  auto impl = std::make_unique<Impl>();
  impl->socket = &server->ListeningSocket();
  impl->socket->store(bound->Fd);
  impl->server = std::move(server);
  impl->tls = true;
  return std::unique_ptr<Server>(new Server(std::move(impl), bound->Address, bound->Port));
}

Status Server::Serve() {
  const std::string line =
      fmt::format("⇨ {} server started on {}\n", impl->tls ? "https" : "http", address);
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
  // cpp-httplib closes the socket itself when accepting fails; Stop() closes it otherwise.
  const bool stoppedCleanly = impl->server->listen_after_bind();
  if (stopped.load() || stoppedCleanly) {
    return OkStatus();
  }
  impl->socket->store(INVALID_SOCKET);  // already closed by cpp-httplib
  return Status::Error(fmt::format("accept tcp {}: the listener stopped accepting", address));
}

void Server::Stop() {
  stopped.store(true);
  const socket_t fd = impl->socket->exchange(INVALID_SOCKET);
  if (fd != INVALID_SOCKET) {
    // Wakes the accepting thread, which then finds the socket gone and ends.
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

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
