/*
 * Sets the CORS response headers first and then either calls the next handler once or answers 204
 * itself, so a handler starts with the headers already in place.
 */
#include "pkg/httprouter/cors.h"

namespace dmzproxy::httprouter {

namespace {

// Exact texts: browsers and clients match on them.
constexpr const char* kAllowMethods = "GET,HEAD,PUT,PATCH,POST,DELETE,OPTIONS";
constexpr const char* kAllowHeaders = "Origin,Content-Type,Accept,Authorization";

}  // namespace

void Cors(Context& c, const Handler& next) {
  Headers& res = c.Response.Headers;
  const bool preflight = c.Request.Method == "OPTIONS";
  // Comes before the check of "Origin" because the answer without that header differs too, and a
  // cache must not reuse it for a request that has one.
  res.Add("Vary", "Origin");  // adds a value; other "Vary" values stay
  if (c.Request.Headers.Get("Origin").empty()) {
    if (!preflight) {
      next(c);
      return;
    }
    NoContent(c, 204);
    return;
  }
  res.Set("Access-Control-Allow-Origin", "*");
  res.Set("Access-Control-Allow-Credentials", "true");
  if (!preflight) {
    next(c);
    return;
  }
  res.Add("Vary", "Access-Control-Request-Method");
  res.Add("Vary", "Access-Control-Request-Headers");
  res.Set("Access-Control-Allow-Methods", kAllowMethods);
  res.Set("Access-Control-Allow-Headers", kAllowHeaders);
  NoContent(c, 204);
}

}  // namespace dmzproxy::httprouter
