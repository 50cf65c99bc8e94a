// LogText lives apart so that only its users link the schemas' credential list.
#include <google/protobuf/message.h>

#include "pkg/gateway/textForm.h"
#include "proto/credentialFields.h"

namespace dmzproxy::gateway {

std::string LogText(const google::protobuf::Message* message) {
  if (message == nullptr) {
    return "<nil>";
  }
  static const FieldFilter credentials = [](const google::protobuf::FieldDescriptor& field) {
    return schema::IsCredentialField(field);
  };
  return TextForm(*message, credentials);
}

std::string ResponseLogText(const MethodEntry& method, const grpc::ByteBuffer* response,
                            const FieldFilter& leaveOut) {
  if (response == nullptr) {
    return "<nil>";
  }
  auto decoded = Decode(*method.ResponsePrototype, *response);
  if (!decoded.ok()) {
    return "<nil>";
  }
  if (!leaveOut) {
    return LogText(decoded->get());
  }
  return TextForm(**decoded, [&leaveOut](const google::protobuf::FieldDescriptor& field) {
    return schema::IsCredentialField(field) || leaveOut(field);
  });
}

}  // namespace dmzproxy::gateway
