#pragma once

// Router: a small HTTP router over the transport-independent Request and Response of message.h.
// Routes match method
// and path exactly; middleware wraps every request, the first added outermost, around the
// matched handler or the router's own 404/405 answer. Build it on one thread, then serve it from
// any number: ServeHTTP is const and holds no per-request state. Never throws out of ServeHTTP.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/httprouter/message.h"

namespace dmzproxy::httprouter {

// One request as middleware and handlers see it.
struct Context {
  const httprouter::Request& Request;
  httprouter::Response& Response;
  // The route table's path that the request's path matched, for any method; empty when none.
  std::string_view RoutePath;
  // The router's debug mode.
  bool Debug = false;
  // Debug mode, or the query has "pretty": JSON replies are indented by two blanks.
  bool IndentJSON = false;
};

using Handler = std::function<void(Context&)>;
// Runs around the rest of the chain; it calls `next` to go on, or answers by itself.
using Middleware = std::function<void(Context&, const Handler& next)>;

class Router final {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds the route `method` `path`; a second one for the same pair replaces the first.
  // Requires: not serving yet.
  void Add(const std::string& method, const std::string& path, Handler handler);
  void Get(const std::string& path, Handler handler) { Add("GET", path, std::move(handler)); }
  // Appends a middleware: the first added runs outermost. Requires: not serving yet.
  void Use(Middleware middleware);
  // Debug mode: JSON replies indented, error answers carry "error" too. Requires: not serving yet.
  void SetDebug(bool on) { debug = on; }
  bool Debug() const { return debug; }

  // Answers one request: looks up the route, then runs the middleware and the handler. A path
  // without a route gets 404 {"message":"Not Found"}; a path routed for other methods only gets
  // 405 {"message":"Method Not Allowed"} with "Allow" listing OPTIONS and the path's methods.
  // An exception that escapes the chain is answered with a bare 500.
  // `res` starts afresh. Needs no socket: a fuzzer or a test may call it with NewRequest's result.
  void ServeHTTP(const Request& req, Response& res) const;

 private:
  struct Route {
    std::string method;
    Handler handler;
  };
  void runChain(size_t index, Context& c, const Handler& last) const;

  std::map<std::string, std::vector<Route>, std::less<>> routes;  // by path; methods as added
  std::vector<Middleware> middlewares;
  bool debug = false;
};

// A JSON reply: status, "application/json; charset=UTF-8", the value and "\n"; indented by two
// blanks when c.IndentJSON.
void JSON(Context& c, int status, const nlohmann::json& value);
// A reply with `status` and no body.
void NoContent(Context& c, int status);

}  // namespace dmzproxy::httprouter
