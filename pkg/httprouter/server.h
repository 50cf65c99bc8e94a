#pragma once

// Server: one HTTP or HTTPS listener on an event loop. Plain listeners speak HTTP/1.1; HTTPS
// ones offer "h2" and "http/1.1" by ALPN (server authentication only). No connection holds a
// thread: Serve runs the loop on its caller's thread, and every connection, idle, slow or busy,
// is a small state machine on it, so no client can delay another's answer. Listen binds at once
// and reports failure as a value. Stop may come from any thread.
//
// What a client gets at the bounds of limits.h: 431 for an oversize header block or too many
// fields, 413 (before the body is read) for an oversize body, 400 for a request that does not
// parse, and a closed connection for a header block that is late, a connection left idle, an
// answer left unread (or, on HTTP/2, held back by a withheld window), or a connection past the
// cap. Pipelined HTTP/1.1 requests are answered in order.
//
// An exception in the transport's own work for a connection (an allocation that fails, a
// response Beast cannot encode) closes only that connection and writes one Error line to the
// listener's logger; the listener goes on.
//
// Contract for the application: run ListenAndServe or ListenAndServeTLS on a thread of its own,
// one thread per listener. It returns only when the listener fails (the address cannot be bound,
// the certificate or key cannot be read, accepting fails), with the error; the caller logs it and
// the rest of the process goes on.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/httprouter/limits.h"
#include "pkg/httprouter/message.h"
#include "pkg/httprouter/router.h"
#include "pkg/utils/status.h"
#include "tools/pkg/logger/logger.h"

namespace dmzproxy::httprouter {

// Answers one request; the reply goes back through `reply`. Called on the listener's loop
// thread. `reply` may be called once, on any thread, now or later; a reply to a connection that
// has closed meanwhile is dropped. A handler that blocks stalls the whole listener: slow work
// belongs on another thread.
using Reply = std::function<void(Response)>;
using AsyncHandler = std::function<void(Request, Reply reply)>;

class Server final {
 public:
  // Binds and listens on `address` ("host:port"; an empty host means every address, port 0 a free
  // port) for plain HTTP. On failure the error names the address and the system's reason, as in
  // "listen tcp 127.0.0.1:8080: bind: Address already in use". `logger` takes the Error line of
  // a connection closed by an exception; without one it goes to standard error.
  // Requires: `router` outlives the server.
  static Result<std::unique_ptr<Server>> Listen(const Router& router, std::string_view address,
                                                logger::LoggerPtr logger = nullptr);
  static Result<std::unique_ptr<Server>> Listen(AsyncHandler handler, std::string_view address,
                                                logger::LoggerPtr logger = nullptr);
  // As Listen, for HTTPS with the PEM certificate chain `certFile` and key `keyFile`. A file that
  // cannot be read fails with "open <path>: <reason>"; a certificate or key that does not load,
  // or a key that does not match, with a "tls: ..." error.
  static Result<std::unique_ptr<Server>> ListenTLS(const Router& router, std::string_view address,
                                                   const std::string& certFile,
                                                   const std::string& keyFile,
                                                   logger::LoggerPtr logger = nullptr);
  static Result<std::unique_ptr<Server>> ListenTLS(AsyncHandler handler, std::string_view address,
                                                   const std::string& certFile,
                                                   const std::string& keyFile,
                                                   logger::LoggerPtr logger = nullptr);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Closes the listener and every connection. Requires: Serve is not running.
  ~Server();

  // The bound address as "127.0.0.1:43117" or "[::]:8080".
  const std::string& Address() const { return address; }
  int Port() const { return port; }

  // Writes "⇨ http server started on <Address()>\n" ("⇨ https ...") to standard output unless
  // `startLine` is false, then serves until Stop() (ok) or until the listening socket is unusable
  // (the error). An accept error of one waiting connection is not such a failure, nor one that may
  // pass, such as running out of descriptors: accepting goes on, after a pause for the latter.
  // Call at most once.
  Status Serve(bool startLine = true);
  // Lowers the connection cap, so that a test can reach it. Requires: Serve has not started.
  void SetMaxConnectionsForTest(size_t limit);
  // Ends serving: Serve returns soon after, or at once if it starts later. Open connections are
  // closed when the server is destroyed. Thread-safe; idempotent.
  void Stop();

  // The listener's state, defined with the transport; nothing outside it can use it.
  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl;
  const std::string address;
  const int port;
};

// Listen, then Serve: the whole life of one plain HTTP listener. Blocks while serving.
// Requires: `router` outlives the call.
Status ListenAndServe(const Router& router, std::string_view address, logger::LoggerPtr logger);
// ListenTLS, then Serve, for HTTPS. Blocks while serving. Requires: `router` outlives the call.
Status ListenAndServeTLS(const Router& router, std::string_view address,
                         const std::string& certFile, const std::string& keyFile,
                         logger::LoggerPtr logger);

}  // namespace dmzproxy::httprouter
