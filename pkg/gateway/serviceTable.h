#pragma once

// ServiceTable: one served gRPC service as the compiled schema describes it: full name, schema
// file, and its methods in schema order with full path, request and response types and kind.
// Built once from the generated descriptor pool; immutable and shared freely afterwards.
// The descriptors it points to live for the process.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/utils/status.h"

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace dmzproxy::gateway {

enum class MethodKind { Unary, ServerStream };

struct MethodEntry {
  std::string Name;      // as the schema spells it: "StartEvent"
  std::string FullPath;  // "/sfu.Sfu/StartEvent"
  const google::protobuf::Descriptor* Request = nullptr;
  const google::protobuf::Descriptor* Response = nullptr;
  // The generated prototypes of the two types, for making fresh messages without a lookup.
  const google::protobuf::Message* RequestPrototype = nullptr;
  const google::protobuf::Message* ResponsePrototype = nullptr;
  MethodKind Kind = MethodKind::Unary;
  size_t Index = 0;  // position in the table
};

class ServiceTable final {
 public:
  const std::string& FullName() const { return fullName; }
  const std::string& SchemaFile() const { return schemaFile; }
  const std::vector<MethodEntry>& Methods() const { return methods; }

  // The method named exactly `name` (letter case included), or nullptr.
  const MethodEntry* Find(std::string_view name) const;

 private:
  friend Result<ServiceTable> NewServiceTable(std::string_view fullName);
  std::string fullName;
  std::string schemaFile;
  std::vector<MethodEntry> methods;
  // Keys view the descriptors' names, which live for the process.
  std::unordered_map<std::string_view, size_t> byName;
};

// The table of the compiled service `fullName` ("sfu.Sfu").
// Errors: "unknown service %s" when no linked schema defines it; "service %s: method %s: client
// streaming is not supported" for a client- or bidi-streaming method.
Result<ServiceTable> NewServiceTable(std::string_view fullName);

}  // namespace dmzproxy::gateway
