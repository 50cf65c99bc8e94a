#pragma once

// The schema fields whose values are credentials: logs never show them. Full field names, such
// as "proto.TicketResponse.Ticket". Thread-safe; built once.

#include <string>
#include <string_view>
#include <unordered_set>

namespace google::protobuf {
class FieldDescriptor;
}

namespace dmzproxy::schema {

// Every credential field of every compiled schema, by full name.
const std::unordered_set<std::string>& CredentialFields();

// True when `field` is listed in CredentialFields().
bool IsCredentialField(const google::protobuf::FieldDescriptor& field);

}  // namespace dmzproxy::schema
