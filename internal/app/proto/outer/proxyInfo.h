#pragma once

// The routing key of an outer request: the ServiceID inside its ProxyInfo field, read through
// the request's reflection. Exposed for the fuzz target that reads requests as this gateway does.
// Pure functions; they never change the request.

#include <string>

#include "pkg/gateway/serviceTable.h"
#include "pkg/utils/status.h"

namespace google::protobuf {
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace dmzproxy::outer::detail {

// The ProxyInfo field of `method`'s request type: a singular dmz_proxy.ProxyMetaData.
// Error: "method M of service S: request type T has no ProxyInfo".
Result<const google::protobuf::FieldDescriptor*> ProxyInfoField(const gateway::MethodEntry& method,
                                                                const std::string& service);

// ServiceID of the request's ProxyInfo; empty without one.
// Requires: `proxyInfo` is ProxyInfoField's result for the request's type.
std::string ServiceIDOf(const google::protobuf::Message& request,
                        const google::protobuf::FieldDescriptor* proxyInfo);

}  // namespace dmzproxy::outer::detail
