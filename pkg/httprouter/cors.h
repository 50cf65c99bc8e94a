#pragma once

// The probe routers' CORS middleware: any origin, the methods GET, HEAD, PUT, PATCH, POST,
// DELETE and OPTIONS, the request headers Origin, Content-Type, Accept and Authorization,
// credentials allowed, no exposed headers, no maximum age. Every OPTIONS request is answered here
// with 204 and never reaches a handler. Stateless; thread-safe.

#include "pkg/httprouter/router.h"

namespace dmzproxy::httprouter {

// Adds "Origin" to "Vary". Without an "Origin" header: OPTIONS gets 204, others pass on. With one:
// "Access-Control-Allow-Origin: *" and "Access-Control-Allow-Credentials: true"; OPTIONS (a
// preflight) also gets the request-method and request-headers entries of "Vary", the allowed
// methods and headers, and 204; others pass on.
void Cors(Context& c, const Handler& next);

}  // namespace dmzproxy::httprouter
