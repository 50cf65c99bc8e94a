#pragma once

// Server: one HTTP or HTTPS listener serving a Router with cpp-httplib (HTTP/1.1 only; HTTPS
// authenticates the server only and offers no HTTP/2). Listen binds at once and reports failure
// as a value; Serve then blocks while serving, each connection on a worker thread of the
// server's own pool. Stop may come from any thread.
//
// Contract for the application: run ListenAndServe or ListenAndServeTLS on a thread of its own,
// one thread per listener. It returns only when the listener fails (the address cannot be bound,
// the certificate or key cannot be read, accepting fails), with the error; the caller logs it and
// the rest of the process goes on.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/httprouter/router.h"
#include "pkg/utils/status.h"

namespace httplib {
class Server;
}

namespace dmzproxy::httprouter {

class Server final {
 public:
  // Binds and listens on `address` ("host:port"; an empty host means every address, port 0 a free
  // port) for plain HTTP. On failure the error names the address and the system's reason, as in
  // "listen tcp 127.0.0.1:8080: bind: Address already in use".
  // Requires: `router` outlives the server.
  static Result<std::unique_ptr<Server>> Listen(const Router& router, std::string_view address);
  // As Listen, for HTTPS with the PEM certificate chain `certFile` and key `keyFile`. A file that
  // cannot be read fails with "open <path>: <reason>"; a certificate or key that does not load,
  // or a key that does not match, with a "tls: ..." error.
  static Result<std::unique_ptr<Server>> ListenTLS(const Router& router, std::string_view address,
                                                   const std::string& certFile,
                                                   const std::string& keyFile);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Closes the listening socket if still open. Requires: Serve is not running.
  ~Server();

  // The bound address as "127.0.0.1:43117" or "[::]:8080".
  const std::string& Address() const { return address; }
  int Port() const { return port; }

  // Writes "⇨ http server started on <Address()>\n" ("⇨ https ...") to standard output, then
  // serves until Stop() (ok) or until accepting fails (the error). Requests in progress finish
  // before it returns. Call at most once.
  Status Serve();
  // Closes the listening socket; Serve returns soon after, or at once if it starts later.
  // Thread-safe; idempotent.
  void Stop();

 private:
  struct Impl;
  Server(std::unique_ptr<Impl> impl, std::string address, int port);

  std::unique_ptr<Impl> impl;
  const std::string address;
  const int port;
  std::atomic<bool> stopped{false};
};

// Listen, then Serve: the whole life of one plain HTTP listener. Blocks while serving.
// Requires: `router` outlives the call.
Status ListenAndServe(const Router& router, std::string_view address);
// ListenTLS, then Serve, for HTTPS. Blocks while serving. Requires: `router` outlives the call.
Status ListenAndServeTLS(const Router& router, std::string_view address,
                         const std::string& certFile, const std::string& keyFile);

}  // namespace dmzproxy::httprouter
