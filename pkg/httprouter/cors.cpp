#include "pkg/httprouter/cors.h"

#include <httplib.h>

namespace dmzproxy::httprouter {

namespace {

// Exact texts: browsers and clients match on them.
constexpr const char* kAllowMethods = "GET,HEAD,PUT,PATCH,POST,DELETE,OPTIONS";
constexpr const char* kAllowHeaders = "Origin,Content-Type,Accept,Authorization";

// Replaces every value of `name`.
void setHeader(httplib::Response& res, const std::string& name, const std::string& value) {
  res.headers.erase(name);
  res.set_header(name, value);
}

}  // namespace

void Cors(Context& c, const Handler& next) {
  httplib::Response& res = c.Response;
  const bool preflight = c.Request.method == "OPTIONS";
  res.set_header("Vary", "Origin");  // adds a value; other "Vary" values stay
  if (c.Request.get_header_value("Origin").empty()) {
    if (!preflight) {
      next(c);
      return;
    }
    NoContent(c, 204);
    return;
  }
  setHeader(res, "Access-Control-Allow-Origin", "*");
  setHeader(res, "Access-Control-Allow-Credentials", "true");
  if (!preflight) {
    next(c);
    return;
  }
  res.set_header("Vary", "Access-Control-Request-Method");
  res.set_header("Vary", "Access-Control-Request-Headers");
  setHeader(res, "Access-Control-Allow-Methods", kAllowMethods);
  setHeader(res, "Access-Control-Allow-Headers", kAllowHeaders);
  NoContent(c, 204);
}

}  // namespace dmzproxy::httprouter
