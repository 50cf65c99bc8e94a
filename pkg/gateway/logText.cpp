// LogText lives apart so that only its users link the schemas' credential list.
#include <google/protobuf/message.h>

#include "pkg/gateway/textForm.h"
#include "proto/credentialFields.h"

namespace dmzproxy::gateway {

std::string LogText(const google::protobuf::Message* message, const FieldFilter& alsoLeaveOut) {
  if (message == nullptr) {
    return "<nil>";
  }
  static const FieldFilter credentials = [](const google::protobuf::FieldDescriptor& field) {
    return schema::IsCredentialField(field);
  };
  if (!alsoLeaveOut) {
    return TextForm(*message, credentials);
  }
  return TextForm(*message, [&alsoLeaveOut](const google::protobuf::FieldDescriptor& field) {
    return schema::IsCredentialField(field) || alsoLeaveOut(field);
  });
}

}  // namespace dmzproxy::gateway
