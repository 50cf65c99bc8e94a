// The listener: binding, accepting within the connection cap, the loop, replies from other
// threads, and stopping. The connections themselves live in the files transport.h names.

#include "pkg/httprouter/transport.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "pkg/utils/acceptErrors.h"
#include "pkg/utils/listenTCP.h"
#include "tools/pkg/logger/cut.h"

namespace dmzproxy::httprouter {

namespace {

using detail::error_code;
using detail::tcp;
namespace asio = detail::asio;
namespace beast = detail::beast;

// Accepting again after an error that may last: out of descriptors or memory, for example.
constexpr std::chrono::milliseconds kAcceptRetry{100};

}  // namespace

Server::Impl::~Impl() {
  {
    std::lock_guard<std::mutex> hold(handle->lock);
    handle->loop = nullptr;
  }
  closeAll();
}

void Server::Impl::closeAll() {
  error_code ignored;
  acceptor.close(ignored);
  retry.cancel();
  auto open = std::move(connections);
  connections.clear();
  for (auto& [raw, connection] : open) {
    connection->Close();
  }
}

void Server::Impl::adopt(std::shared_ptr<detail::Connection> connection) {
  detail::Connection* raw = connection.get();
  connections.emplace(raw, std::move(connection));
  try {
    raw->Start();
  } catch (...) {
    raw->Close();  // it leaves `connections`, and takes no place of the cap
    throw;
  }
}

Reply Server::Impl::replyTo(std::function<void(Response)> answer) {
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
    Response res;
    res.Status = 500;
    reply(std::move(res));
  }
}

void Server::Impl::logError(std::string_view what, std::string_view reason) {
  const std::string cut = logger::Cut(reason);
  if (logger) {
    logger->Error("{}: {}: {}", address, what, cut);
  } else {
    fmt::print(stderr, "{}: {}: {}\n", address, what, cut);
  }
}

void Server::Impl::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (stopped.load() || !acceptor.is_open()) {
      return;
    }
    if (ec) {
      if (utils::AcceptListenerBroken(ec.value())) {
        failure = Status::Error(fmt::format("accept tcp: {}", ec.message()));
        loop.stop();
        return;
      }
      // A lost connection: the next one may be waiting. (Asio itself accepts again after
      // EAGAIN, EINTR, ECONNABORTED and EPROTO.)
      if (utils::AcceptLostConnection(ec.value())) {
        accept();
        return;
      }
      // Out of descriptors or memory, a rule that refuses for now, or an error not known here:
      // the connection may still be waiting, so a pause keeps the loop from spinning on it.
      retry.expires_after(kAcceptRetry);
      retry.async_wait([this](error_code waitError) {
        if (!waitError) {
          accept();
        }
      });
      return;
    }
    // An exception here loses this one connection (its socket closes with it); accepting goes
    // on.
    try {
      if (connections.size() >= maxConnections) {
        error_code ignored;
        socket.close(ignored);
      } else {
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        if (tls) {
          adopt(detail::NewTLSConnection(*this, std::move(socket)));
        } else {
          beast::tcp_stream stream(std::move(socket));
          stream.expires_after(kHeaderTimeout);
          adopt(detail::NewHTTP1Connection(*this, std::move(stream)));
        }
      }
    } catch (const std::exception& e) {
      logError("connection dropped at accept after an exception", e.what());
    }
    accept();
  });
}

Server::Server(std::unique_ptr<Impl> impl)
    : impl(std::move(impl)), address(this->impl->address), port(this->impl->port) {}

Server::~Server() = default;

namespace {

// Binds `address` and makes the listener's state; `tls` null for plain HTTP.
Result<std::unique_ptr<Server::Impl>> newImpl(AsyncHandler handler, std::string_view address,
                                              std::unique_ptr<asio::ssl::context> tls,
                                              logger::LoggerPtr logger) {
  Result<utils::ListeningSocket> bound = utils::ListenTCP(address);
  if (!bound.ok()) {
    return bound.status();
  }
  auto impl = std::make_unique<Server::Impl>();
  impl->handler = std::move(handler);
  impl->tls = std::move(tls);
  impl->logger = std::move(logger);
  impl->address = bound->Address;
  impl->port = bound->Port;
  impl->handle->loop = &impl->loop;
  error_code ec;
  const int family = bound->Address.starts_with("[") ? AF_INET6 : AF_INET;
  impl->acceptor.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), bound->Fd, ec);
  if (ec) {
    ::close(bound->Fd);
    return Status::Error(fmt::format("listen tcp {}: {}", bound->Address, ec.message()));
  }
  return impl;
}

AsyncHandler routerHandler(const Router& router) {
  return [&router](Request req, Reply reply) {
    Response res;
    router.ServeHTTP(req, res);
    reply(std::move(res));
  };
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Listen(AsyncHandler handler, std::string_view address,
                                               logger::LoggerPtr logger) {
  auto impl = newImpl(std::move(handler), address, nullptr, std::move(logger));
  if (!impl.ok()) {
    return impl.status();
  }
  return std::unique_ptr<Server>(new Server(std::move(*impl)));
}

Result<std::unique_ptr<Server>> Server::Listen(const Router& router, std::string_view address,
                                               logger::LoggerPtr logger) {
  return Listen(routerHandler(router), address, std::move(logger));
}

Result<std::unique_ptr<Server>> Server::ListenTLS(AsyncHandler handler, std::string_view address,
                                                  const std::string& certFile,
                                                  const std::string& keyFile,
                                                  logger::LoggerPtr logger) {
  auto tls = detail::NewTLSContext(certFile, keyFile);
  if (!tls.ok()) {
    return tls.status();
  }
  auto impl = newImpl(std::move(handler), address, std::move(*tls), std::move(logger));
  if (!impl.ok()) {
    return impl.status();
  }
  return std::unique_ptr<Server>(new Server(std::move(*impl)));
}

Result<std::unique_ptr<Server>> Server::ListenTLS(const Router& router, std::string_view address,
                                                  const std::string& certFile,
                                                  const std::string& keyFile,
                                                  logger::LoggerPtr logger) {
  return ListenTLS(routerHandler(router), address, certFile, keyFile, std::move(logger));
}

Status Server::Serve(bool startLine) {
  const std::string line =
      startLine ? fmt::format("⇨ {} server started on {}\n", impl->tls ? "https" : "http", address)
                : std::string();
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
  if (impl->stopped.load()) {
    return OkStatus();
  }
  impl->accept();
  // Connections guard their own handlers; what still throws out of the loop loses only the work
  // it was doing, and the loop runs on.
  for (bool done = false; !done;) {
    try {
      impl->loop.run();
      done = true;
    } catch (const std::exception& e) {
      impl->logError("loop work failed", e.what());
    } catch (...) {
      impl->logError("loop work failed", "unknown exception");
    }
  }
  if (impl->stopped.load()) {
    return OkStatus();
  }
  return impl->failure.ok() ? Status::Error(fmt::format("serve {}: the loop ended", address))
                            : impl->failure;
}

void Server::SetMaxConnectionsForTest(size_t limit) { impl->maxConnections = limit; }

void Server::Stop() {
  impl->stopped.store(true);
  asio::post(impl->loop, [impl = impl.get()] {
    impl->closeAll();
    impl->loop.stop();
  });
}

Status ListenAndServe(const Router& router, std::string_view address, logger::LoggerPtr logger) {
  Result<std::unique_ptr<Server>> server = Server::Listen(router, address, std::move(logger));
  if (!server.ok()) {
    return server.status();
  }
  return (*server)->Serve();
}

Status ListenAndServeTLS(const Router& router, std::string_view address,
                         const std::string& certFile, const std::string& keyFile,
                         logger::LoggerPtr logger) {
  Result<std::unique_ptr<Server>> server =
      Server::ListenTLS(router, address, certFile, keyFile, std::move(logger));
  if (!server.ok()) {
    return server.status();
  }
  return (*server)->Serve();
}

}  // namespace dmzproxy::httprouter
