/*
 * Builds a method table for one service from the generated descriptor pool, or returns an error
 * when the service is unknown or one of its methods cannot be served. The build walks the methods
 * once and fills the entry list and the name index side by side. Find then goes from name to
 * position to entry.
 */
#include "pkg/gateway/serviceTable.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace dmzproxy::gateway {

const MethodEntry* ServiceTable::Find(std::string_view name) const {
  auto it = byName.find(name);
  return it == byName.end() ? nullptr : &methods[it->second];
}

Result<ServiceTable> NewServiceTable(std::string_view fullName) {
  const auto* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(fullName));
  if (service == nullptr) {
    return Status::Error("unknown service " + std::string(fullName));
  }
  ServiceTable table;
  table.fullName = service->full_name();
  table.schemaFile = service->file()->name();
  table.methods.reserve(service->method_count());
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    // True for bidi-streaming methods as well, and one such method rejects the whole service.
    if (m->client_streaming()) {
      return Status::Error("service " + table.fullName + ": method " + m->name() +
                           ": client streaming is not supported");
    }
    MethodEntry entry;
    entry.Name = m->name();
    entry.FullPath = "/" + table.fullName + "/" + m->name();
    entry.Request = m->input_type();
    entry.Response = m->output_type();
    auto* factory = google::protobuf::MessageFactory::generated_factory();
    entry.RequestPrototype = factory->GetPrototype(entry.Request);
    entry.ResponsePrototype = factory->GetPrototype(entry.Response);
    if (entry.RequestPrototype == nullptr || entry.ResponsePrototype == nullptr) {
      return Status::Error("service " + table.fullName + ": method " + m->name() +
                           ": message types are not compiled in");
    }
    entry.Kind = m->server_streaming() ? MethodKind::ServerStream : MethodKind::Unary;
    entry.Index = table.methods.size();
    table.methods.push_back(std::move(entry));
    // The key views the descriptor's name, not entry.Name, which has just been moved from. i
    // equals entry.Index, because each method is either appended or ends the build.
    table.byName.emplace(std::string_view(m->name()), static_cast<size_t>(i));
  }
  return table;
}

}  // namespace dmzproxy::gateway
