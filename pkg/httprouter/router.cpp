/*
 * Picks the handler for a request first, then runs the middleware chain around it. A missing route
 * becomes a local handler that writes the 404 or 405, so middleware sees those answers like any
 * other. runChain walks the middlewares by index and ends at the chosen handler, and JSON and
 * NoContent fill in the response. Serving only reads the route table and the middleware list, so
 * both must be complete before the first request.
 */
#include "pkg/httprouter/router.h"

#include <nlohmann/json.hpp>

namespace dmzproxy::httprouter {

namespace {

// Exact texts: clients match on them.
constexpr const char* kJSONContentType = "application/json; charset=UTF-8";

// The router's error answer: {"message": text}, with "error" in debug mode; no body to HEAD.
void errorAnswer(Context& c, int status, const char* text) {
  if (c.Request.Method == "HEAD") {
    NoContent(c, status);
    return;
  }
  nlohmann::json body{{"message", text}};
  if (c.Debug) {
    body["error"] = "code=" + std::to_string(status) + ", message=" + text;
  }
  JSON(c, status, body);
}

}  // namespace

void Router::Add(const std::string& method, const std::string& path, Handler handler) {
  auto& methods = routes[path];
  for (auto& route : methods) {
    if (route.method == method) {
      route.handler = std::move(handler);
      return;
    }
  }
  methods.push_back({method, std::move(handler)});
}

void Router::Use(Middleware middleware) { middlewares.push_back(std::move(middleware)); }

// With two middlewares, index 0 and 1 each get a `next` for the following index, and index 2 calls
// `last`. A middleware that does not call `next` ends the chain there. `last` is captured by
// reference, so `next` must not be kept after the call.
void Router::runChain(size_t index, Context& c, const Handler& last) const {
  if (index == middlewares.size()) {
    last(c);
    return;
  }
  middlewares[index](c, [this, index, &last](Context& next) { runChain(index + 1, next, last); });
}

void Router::ServeHTTP(const Request& req, Response& res) const {
  try {
    res = Response();
    Context c{req, res, {}, debug, debug || req.HasParam("pretty")};
    Handler notRouted;
    const Handler* handler = &notRouted;
    auto path = routes.find(req.Path);
    if (path == routes.end()) {
      notRouted = [](Context& c) { errorAnswer(c, 404, "Not Found"); };
    } else {
      // A view of the map's key, valid because routes do not change while serving.
      c.RoutePath = path->first;
      // A PUT to a path routed for GET and POST gets "OPTIONS, GET, POST".
      std::string allow = "OPTIONS";
      for (const auto& route : path->second) {
        if (route.method == req.Method) {
          handler = &route.handler;
          break;
        }
        if (route.method != "OPTIONS") {
          allow += ", " + route.method;
        }
      }
      if (handler == &notRouted) {
        notRouted = [allow = std::move(allow)](Context& c) {
          c.Response.Headers.Set("Allow", allow);
          errorAnswer(c, 405, "Method Not Allowed");
        };
      }
    }
    runChain(0, c, *handler);
  } catch (...) {
    // Only an exception outside any recovering middleware gets here.
    res.Status = 500;
    res.Body.clear();
  }
}

void JSON(Context& c, int status, const nlohmann::json& value) {
  c.Response.Status = status;
  // Invalid UTF-8 in a string is replaced instead of making dump throw; an indent of -1 gives one
  // compact line.
  c.Response.SetContent(
      value.dump(c.IndentJSON ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace) +
          "\n",
      kJSONContentType);
}

void NoContent(Context& c, int status) {
  c.Response.Status = status;
  c.Response.Body.clear();
}

}  // namespace dmzproxy::httprouter
