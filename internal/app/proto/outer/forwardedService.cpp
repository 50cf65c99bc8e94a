/*
 * Turns a ForwardedService description into a gateway service whose forwarded methods share one
 * handler. Request fields are resolved once, at construction, so a method whose ProxyInfo cannot
 * be resolved fails the set-up and not a later call. For each call the handler reads the server
 * identifier from the request, asks the Router for a route, and answers with the route's error or
 * forwards on its connection.
 */
#include "internal/app/proto/outer/forwardedService.h"

#include <unordered_set>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "internal/app/proto/outer/proxyInfo.h"
#include "tools/pkg/logger/cut.h"

namespace dmzproxy::outer {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// What every forwarded call of one service shares. Read-only after construction.
struct Forwarder {
  Forwarder(Router router, logger::LoggerPtr logger, std::string logKind)
      : router(std::move(router)), logger(std::move(logger)), logKind(std::move(logKind)) {}

  // Const, like the other members set by the constructor, because concurrent calls share this
  // object without a lock; proxyInfo is filled before the handler exists.
  const Router router;
  const logger::LoggerPtr logger;
  const std::string logKind;
  // ProxyInfo of each method's request type, by method index; null for unforwarded methods.
  std::vector<const FieldDescriptor*> proxyInfo;
};

}  // namespace

Result<gateway::Service> NewForwardedService(const ForwardedService& description,
                                             const logger::LoggerPtr& logger, FleetLookup lookup,
                                             std::shared_ptr<ConnectionCache> cache,
                                             DialFunc dial) {
  auto table = gateway::NewServiceTable(description.FullName);
  if (!table.ok()) {
    return table.status();
  }
  auto named = logger->Named(std::string(description.LoggerName));
  auto forwarder =
      std::make_shared<Forwarder>(Router(description.Kind, description.Texts, std::move(lookup),
                                         std::move(cache), std::move(dial), named),
                                  named, std::string(description.LogKind));

  // Holds views into the description's names, so it serves only this function and is not kept by
  // the handler.
  std::unordered_set<std::string_view> unforwarded(description.Unforwarded.begin(),
                                                   description.Unforwarded.end());
  forwarder->proxyInfo.resize(table->Methods().size(), nullptr);
  for (const auto& method : table->Methods()) {
    // Skipped before the field lookup, so an unforwarded method's request needs no ProxyInfo.
    if (unforwarded.contains(method.Name)) {
      continue;
    }
    auto field = detail::ProxyInfoField(method, table->FullName());
    if (!field.ok()) {
      return field.status();
    }
    forwarder->proxyInfo[method.Index] = *field;
  }

  // The table is moved from here on, so the loop over its methods has to come first.
  gateway::Service service(std::move(*table));
  // Owns a share of the forwarder, which therefore lives as long as the handler.
  gateway::UnaryHandler forward = [forwarder](gateway::CallView& call) {
    const auto& method = call.Method();
    std::string id = detail::ServiceIDOf(*call.Request(), forwarder->proxyInfo[method.Index]);
    if (forwarder->logger->Enabled(logger::Level::Debug)) {
      forwarder->logger->Debug("call {}{} at {}", method.Name, forwarder->logKind, logger::Cut(id));
    }
    Route route = forwarder->router.RouteTo(id);
    if (!route.Status.ok()) {
      return gateway::Answer::Fail(std::move(route.Status));
    }
    // The answer takes over the route's reference, so removing the cache entry does not close a
    // connection this call is using.
    return gateway::Answer::Forward(std::move(route.Conn));
  };
  auto added = service.ForwardAllExcept(description.Unforwarded, forward);
  if (!added.ok()) {
    return added;
  }
  return service;
}

}  // namespace dmzproxy::outer
