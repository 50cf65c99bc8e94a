/*
 * Turns a CloudService description into a served gateway::Service. The lists are first checked
 * against the schema, then the left-out paths and edits are resolved into a Forwarding record, and
 * last one shared handler is attached to the forwarded methods. At call time the handler finds the
 * method's edit by its index, hands the request to the cloud pool, and the result hook writes the
 * log line. Handler and hook hold the record by shared_ptr, so it lives as long as they do.
 */
#include "internal/app/proto/inner/cloudService.h"

#include <algorithm>
#include <unordered_set>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "pkg/gateway/textForm.h"

// Exact texts: log readers match on them.

namespace dmzproxy::inner {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// What every forwarded call of one service shares. Read-only after construction.
struct Forwarding {
  logger::LoggerPtr logger;
  std::shared_ptr<const gateway::ChannelPool> cloud;
  // By method index: the fields left out of the result line, and the request edit.
  std::vector<std::vector<const FieldDescriptor*>> leftOut;
  // An empty function means that the request is passed on unedited.
  std::vector<RequestEdit> edits;

  void logResult(const gateway::MethodEntry& method, const gateway::ForwardResult& result) const {
    if (!logger->Enabled(logger::Level::Info)) {
      return;
    }
    const auto& fields = leftOut[method.Index];
    gateway::FieldFilter filter;
    if (!fields.empty()) {
      // The filter sees a field, not the path that led to it, so a field is left out wherever its
      // message type occurs in the response. Comparing addresses works because a descriptor pool
      // holds one FieldDescriptor object for a field.
      filter = [&fields](const FieldDescriptor& field) {
        return std::find(fields.begin(), fields.end(), &field) != fields.end();
      };
    }
    logger->Info("[{}] proxy call result: {}, err: {}", method.Name,
                 gateway::LogText(result.Decoded, filter), gateway::ErrorText(result.Status));
  }
};

// The field that `path` ("event.pstn.PIN") names below `type`, or nullptr.
const FieldDescriptor* fieldAt(const Descriptor* type, std::string_view path) {
  const FieldDescriptor* field = nullptr;
  // For "event.pstn.PIN" the first round finds event and leaves "pstn.PIN", the second finds pstn
  // and leaves "PIN", and the third sees no dot and returns the PIN field. message_type() is null
  // for a text or number field, so a path that continues below one ends in nullptr on the next
  // round.
  for (;;) {
    size_t dot = path.find('.');
    if (type == nullptr) {
      return nullptr;  // the path goes on below a field that holds no message
    }
    field = type->FindFieldByName(std::string(path.substr(0, dot)));
    if (field == nullptr || dot == std::string_view::npos) {
      return field;
    }
    type = field->message_type();
    path.remove_prefix(dot + 1);
  }
}

std::string methodOf(const gateway::ServiceTable& table, std::string_view method) {
  return "method " + std::string(method) + " of service " + table.FullName();
}

// Checks that the two lists name every method of `table` exactly once.
Status checkLists(const CloudService& description, const gateway::ServiceTable& table) {
  std::unordered_set<std::string_view> listed;
  auto add = [&](std::string_view name) -> Status {
    if (table.Find(name) == nullptr) {
      return Status::Error("service " + table.FullName() + " has no method " + std::string(name));
    }
    if (!listed.insert(name).second) {
      return Status::Error(methodOf(table, name) + " is listed twice");
    }
    return OkStatus();
  };
  for (const auto& method : description.Forwarded) {
    if (Status s = add(method.Name); !s.ok()) {
      return s;
    }
    // Find cannot return null here, because add has just accepted the name.
    if (table.Find(method.Name)->Kind != gateway::MethodKind::Unary) {
      return Status::Error(methodOf(table, method.Name) +
                           " is server-streaming and cannot be forwarded");
    }
  }
  for (auto name : description.Unforwarded) {
    if (Status s = add(name); !s.ok()) {
      return s;
    }
  }
  // The names gathered so far are known to the schema and distinct, so what is left to find is a
  // schema method in neither list; the first in table order is reported.
  for (const auto& method : table.Methods()) {
    if (!listed.contains(method.Name)) {
      return Status::Error(methodOf(table, method.Name) + " is not listed");
    }
  }
  return OkStatus();
}

}  // namespace

Result<gateway::Service> NewCloudService(const CloudService& description, logger::LoggerPtr logger,
                                         std::shared_ptr<const gateway::ChannelPool> cloud) {
  auto table = gateway::NewServiceTable(description.FullName);
  if (!table.ok()) {
    return table.status();
  }
  if (Status s = checkLists(description, *table); !s.ok()) {
    return s;
  }
  auto forwarding = std::make_shared<Forwarding>();
  forwarding->logger = std::move(logger);
  forwarding->cloud = std::move(cloud);
  // One slot per schema method, forwarded or not, so that a call can use its method's index
  // directly. For proto.ApiClients that is 93 slots, of which the 65 unforwarded ones stay empty.
  forwarding->leftOut.resize(table->Methods().size());
  forwarding->edits.resize(table->Methods().size());
  for (const auto& method : description.Forwarded) {
    const gateway::MethodEntry& entry = *table->Find(method.Name);
    for (auto path : method.LeftOut) {
      const FieldDescriptor* field = fieldAt(entry.Response, path);
      if (field == nullptr) {
        return Status::Error(methodOf(*table, method.Name) + ": response type " +
                             entry.Response->full_name() + " has no field path " +
                             std::string(path));
      }
      forwarding->leftOut[entry.Index].push_back(field);
    }
    forwarding->edits[entry.Index] = method.Edit;
  }

  // Built once: the calls share it.
  const gateway::ForwardHook onResult = [forwarding](const gateway::CallView& call,
                                                     const gateway::ForwardResult& result) {
    forwarding->logResult(call.Method(), result);
  };
  gateway::UnaryHandler forward = [forwarding, onResult](gateway::CallView& call) {
    if (const RequestEdit& edit = forwarding->edits[call.Method().Index]) {
      edit(*call.Request());
      // An edited request has to be sent from its decoded form; Forward would send the bytes as
      // received and lose the edit.
      return gateway::Answer::ForwardChanged(forwarding->cloud, onResult);
    }
    return gateway::Answer::Forward(forwarding->cloud, onResult);
  };
  // The table is given away here, so lookups in it must come before this line. The record keeps
  // descriptor pointers and indexes, not references into the table.
  gateway::Service service(std::move(*table));
  for (const auto& method : description.Forwarded) {
    if (Status s = service.Handle(method.Name, forward); !s.ok()) {
      return s;
    }
  }
  return service;
}

}  // namespace dmzproxy::inner
