/*
 * Builds one router from three GET routes and three middlewares and hands it over ready to serve.
 * The order of the Use calls is the nesting: request metrics wrap panic recovery, which wraps
 * CORS, so an answer written by an inner layer is already in the response when the metrics read
 * it. The handlers own what they capture, such as the node ID.
 */
#include "pkg/httprouter/probeRouter.h"

#include <nlohmann/json.hpp>

#include "pkg/httprouter/cors.h"
#include "pkg/httprouter/requestMetrics.h"
#include "pkg/metrics/exposition.h"
#include "pkg/metrics/grpcServerMetrics.h"
#include "pkg/middlewares/panicRecover.h"

namespace dmzproxy::httprouter {

std::unique_ptr<Router> NewProbeRouter(std::string_view subsystem, std::string serviceNodeID,
                                       bool debug, int panicLineFd) {
  auto router = std::make_unique<Router>();
  router->Get("/ping", [serviceNodeID = std::move(serviceNodeID)](Context& c) {
    // The first value, URL-decoded; compared exactly.
    if (c.Request.Param("service_node_id") == serviceNodeID) {
      NoContent(c, 204);
      return;
    }
    // Exact text: callers match on it.
    JSON(c, 400, "service_node_id is not equal to executed one in this instance");
  });
  router->Get("/healthCheck", [](Context& c) { NoContent(c, 204); });

  router->Use(NewRequestMetrics(subsystem, metrics::ProcessRegistry()));

  metrics::RegisterScrapeFamilies();
  router->Get("/metrics", [](Context& c) {
    metrics::ScrapeAnswer answer = metrics::Scrape();
    c.Response.Status = answer.Status;
    c.Response.SetContent(std::move(answer.Body), answer.ContentType);
  });

  router->SetDebug(debug);

  router->Use([panicLineFd](Context& c, const Handler& next) {
    middlewares::PanicRecover(
        c.Response, c.IndentJSON, [&] { next(c); }, panicLineFd);
  });

  // Innermost: an exception from it, from a handler or from the 404/405 answer passes through the
  // recovery layer first.
  router->Use(Cors);
  return router;
}

}  // namespace dmzproxy::httprouter
