/*
 * Keeps two lists of handler slots parallel to the method table, one for unary and one for
 * server-streaming methods, both addressed by the method's index. The setters check the method's
 * kind before they write, so a slot of the wrong kind stays empty. The lookups turn an empty slot
 * into nullptr, the sign for the default answer.
 */
#include "pkg/gateway/service.h"

#include <unordered_set>

namespace dmzproxy::gateway {

namespace {

Status noMethod(const ServiceTable& table, std::string_view method) {
  return Status::Error("service " + table.FullName() + " has no method " + std::string(method));
}

}  // namespace

// The parameter has been moved from when the lists are sized, so this-> is needed to reach the
// member. That works because table is declared, and so initialized, before both lists.
Service::Service(ServiceTable table)
    : table(std::move(table)),
      unary(this->table.Methods().size()),
      stream(this->table.Methods().size()) {}

Status Service::Handle(std::string_view method, UnaryHandler handler) {
  const MethodEntry* m = table.Find(method);
  if (m == nullptr) {
    return noMethod(table, method);
  }
  if (m->Kind != MethodKind::Unary) {
    return Status::Error("method " + m->Name + " of service " + table.FullName() +
                         " is server-streaming");
  }
  // Setting a method again replaces its earlier handler without an error.
  unary[m->Index] = std::move(handler);
  return OkStatus();
}

Status Service::HandleStream(std::string_view method, StreamHandler handler) {
  const MethodEntry* m = table.Find(method);
  if (m == nullptr) {
    return noMethod(table, method);
  }
  if (m->Kind != MethodKind::ServerStream) {
    return Status::Error("method " + m->Name + " of service " + table.FullName() + " is unary");
  }
  stream[m->Index] = std::move(handler);
  return OkStatus();
}

Status Service::ForwardAllExcept(const std::vector<std::string>& unforwarded,
                                 const UnaryHandler& forward) {
  std::unordered_set<size_t> kept;
  for (const auto& name : unforwarded) {
    const MethodEntry* m = table.Find(name);
    if (m == nullptr) {
      return noMethod(table, name);
    }
    kept.insert(m->Index);
  }
  // A separate pass before any slot is written, so an error leaves the handlers as they were. A
  // streaming method that already has a handler passes.
  for (const auto& m : table.Methods()) {
    if (!kept.contains(m.Index) && m.Kind == MethodKind::ServerStream && !stream[m.Index]) {
      return Status::Error("method " + m.Name + " of service " + table.FullName() +
                           " is server-streaming and cannot be forwarded");
    }
  }
  for (const auto& m : table.Methods()) {
    if (!kept.contains(m.Index) && m.Kind == MethodKind::Unary && !unary[m.Index]) {
      unary[m.Index] = forward;
    }
  }
  return OkStatus();
}

const UnaryHandler* Service::UnaryHandlerOf(const MethodEntry& method) const {
  const auto& h = unary[method.Index];
  // Points into the list, whose size is fixed at construction, so the address lasts as long as
  // this Service stays in place.
  return h ? &h : nullptr;
}

const StreamHandler* Service::StreamHandlerOf(const MethodEntry& method) const {
  const auto& h = stream[method.Index];
  return h ? &h : nullptr;
}

grpc::Status UnimplementedStatus(const MethodEntry& method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                      "method " + method.Name + " not implemented");
}

}  // namespace dmzproxy::gateway
