#pragma once

// Texts for log lines. The text form of a message is one line: the set fields in declaration
// order under their schema names, nested messages inline in braces, unknown fields under their
// numbers, texts escaped so that no line end or control character appears:
//   count: 3 text: "a\nb" inner { note: "x" } 9: 17
// The fields a filter selects are left out at any depth, name and value. An empty message gives
// the empty text.

#include <functional>
#include <memory>
#include <string>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "pkg/utils/status.h"

namespace google::protobuf {
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace dmzproxy::gateway {

// Selects the fields to leave out.
using FieldFilter = std::function<bool(const google::protobuf::FieldDescriptor&)>;

// The text form with the fields `leaveOut` selects left out; an empty filter leaves out nothing.
std::string TextForm(const google::protobuf::Message& message, const FieldFilter& leaveOut);

// The text form with the schemas' credential fields left out, and also the fields that
// `alsoLeaveOut` selects; "<nil>" for nullptr.
std::string LogText(const google::protobuf::Message* message, const FieldFilter& alsoLeaveOut = {});

// "<nil>" for OK; otherwise "rpc error: code = %s desc = %s" with the code's name and the message.
std::string ErrorText(const grpc::Status& status);

// Parses `bytes` into a fresh message of `prototype`'s type. Zero bytes are the empty message.
// Error: the parser's reason.
Result<std::unique_ptr<google::protobuf::Message>> Decode(
    const google::protobuf::Message& prototype, const grpc::ByteBuffer& bytes);

}  // namespace dmzproxy::gateway
