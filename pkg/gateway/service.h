#pragma once

// Service: the implementation of one served service, table-driven. Every method starts with the
// default answer, Unimplemented "method M not implemented"; a gateway replaces it per method with
// a forwarder or a handler of its own. Built at start-up, then read-only and shared by all calls.

#include <string>
#include <string_view>
#include <vector>

#include "pkg/gateway/call.h"
#include "pkg/gateway/serviceTable.h"
#include "pkg/utils/status.h"

namespace dmzproxy::gateway {

class Service final {
 public:
  explicit Service(ServiceTable table);

  const ServiceTable& Table() const { return table; }

  // `handler` answers the unary method `method`.
  // Errors: "service S has no method M"; "method M of service S is server-streaming".
  Status Handle(std::string_view method, UnaryHandler handler);
  // `handler` answers the server-streaming method `method`.
  // Errors: "service S has no method M"; "method M of service S is unary".
  Status HandleStream(std::string_view method, StreamHandler handler);

  // Every method that is not listed in `unforwarded` and has no handler yet gets `forward`; the
  // listed ones keep the default answer. Checked against the table, nothing changes on an error:
  // "service S has no method M" for a listed name that the table lacks, "method M of service S is
  // server-streaming and cannot be forwarded" for an unlisted server-streaming method.
  Status ForwardAllExcept(const std::vector<std::string>& unforwarded, const UnaryHandler& forward);

  // The method's handler, or nullptr for the default answer.
  const UnaryHandler* UnaryHandlerOf(const MethodEntry& method) const;
  const StreamHandler* StreamHandlerOf(const MethodEntry& method) const;

 private:
  ServiceTable table;
  std::vector<UnaryHandler> unary;    // by method index; empty: default
  std::vector<StreamHandler> stream;  // by method index; empty: default
};

// The default answer's status: Unimplemented (12) "method " + name + " not implemented".
grpc::Status UnimplementedStatus(const MethodEntry& method);

}  // namespace dmzproxy::gateway
