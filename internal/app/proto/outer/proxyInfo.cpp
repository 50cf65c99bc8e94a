/*
 * Finds the ProxyInfo field of a request type once through its descriptor, then reads the
 * identifier from any message of that type by reflection, without knowing its class.
 */
#include "internal/app/proto/outer/proxyInfo.h"

#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "dmz_proxy/dmz_proxy.pb.h"

namespace dmzproxy::outer::detail {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

namespace {
constexpr std::string_view kProxyInfo = "ProxyInfo";
}  // namespace

Result<const FieldDescriptor*> ProxyInfoField(const gateway::MethodEntry& method,
                                              const std::string& service) {
  const FieldDescriptor* field = method.Request->FindFieldByName(std::string(kProxyInfo));
  // The name alone is not enough: a repeated field or another type is refused. For a field that is
  // no message, message_type() is null and the comparison fails as well.
  if (field == nullptr || field->is_repeated() ||
      field->message_type() != dmz_proxy::ProxyMetaData::descriptor()) {
    return Status::Error("method " + method.Name + " of service " + service + ": request type " +
                         method.Request->full_name() + " has no ProxyInfo");
  }
  return field;
}

std::string ServiceIDOf(const Message& request, const FieldDescriptor* proxyInfo) {
  const auto* reflection = request.GetReflection();
  if (!reflection->HasField(request, proxyInfo)) {
    return {};
  }
  const Message& info = reflection->GetMessage(request, proxyInfo);
  // Looked up on first use and then shared by all calls. It fits because ProxyInfoField accepts
  // this exact message type only.
  static const FieldDescriptor* const id =
      dmz_proxy::ProxyMetaData::descriptor()->FindFieldByNumber(
          dmz_proxy::ProxyMetaData::kServiceIDFieldNumber);
  return info.GetReflection()->GetString(info, id);
}

}  // namespace dmzproxy::outer::detail
