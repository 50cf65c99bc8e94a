/*
 * Turns protobuf messages and gRPC statuses into one-line texts, and the bytes of a call into a
 * message. With a filter, the text is printed from a copy whose selected fields were cleared
 * first, so the caller's message stays whole. No state is kept between calls.
 */
#include "pkg/gateway/textForm.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/text_format.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include "pkg/metrics/grpcServerMetrics.h"

namespace dmzproxy::gateway {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Clears every selected field of `message` and of the messages inside it.
void leaveOutFields(Message& message, const FieldFilter& leaveOut) {
  const auto* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  // ListFields gives only the set fields, in a list of their own, so clearing one does not disturb
  // the loop.
  for (const auto* field : fields) {
    if (leaveOut(*field)) {
      reflection->ClearField(&message, field);
      continue;
    }
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
      continue;
    }
    // A map is a repeated field of key/value entry messages here, so the recursion reaches
    // messages held as map values too.
    if (field->is_repeated()) {
      int n = reflection->FieldSize(message, field);
      for (int i = 0; i < n; ++i) {
        leaveOutFields(*reflection->MutableRepeatedMessage(&message, field, i), leaveOut);
      }
    } else {
      leaveOutFields(*reflection->MutableMessage(&message, field), leaveOut);
    }
  }
}

std::string printOneLine(const Message& message) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  // Without this the fields would come in the order of their numbers.
  printer.SetPrintMessageFieldsInIndexOrder(true);
  // Keeps readable UTF-8 text as it is; control characters and broken sequences are escaped.
  printer.SetUseUtf8StringEscaping(true);
  std::string out;
  printer.PrintToString(message, &out);
  // Single-line mode can leave a space after the last field: "count: 2 " becomes "count: 2".
  // Spaces inside texts are kept, as a closing quote follows them.
  while (!out.empty() && out.back() == ' ') {
    out.pop_back();
  }
  return out;
}

}  // namespace

std::string TextForm(const Message& message, const FieldFilter& leaveOut) {
  // Calling an empty std::function throws, so it must not reach leaveOutFields.
  if (!leaveOut) {
    return printOneLine(message);
  }
  std::unique_ptr<Message> copy(message.New());
  copy->CopyFrom(message);
  leaveOutFields(*copy, leaveOut);
  return printOneLine(*copy);
}

std::string ErrorText(const grpc::Status& status) {
  if (status.ok()) {
    return "<nil>";
  }
  return "rpc error: code = " + metrics::CodeName(status.error_code()) +
         " desc = " + status.error_message();
}

Result<std::unique_ptr<Message>> Decode(const Message& prototype, const grpc::ByteBuffer& bytes) {
  std::unique_ptr<Message> message(prototype.New());
  bool parsed = false;
  if (!bytes.Valid() || bytes.Length() == 0) {
    // Zero bytes still go through the parser, so that a message lacking a proto2 required field is
    // an error.
    parsed = message->ParseFromArray(nullptr, 0);
  } else {
    // The reader only reads: the buffer stays whole for forwarding.
    grpc::ProtoBufferReader reader(const_cast<grpc::ByteBuffer*>(&bytes));
    parsed = reader.status().ok() && message->ParseFromZeroCopyStream(&reader);
  }
  if (!parsed) {
    // The C++ parser reports no reason of its own.
    return Status::Error("proto: cannot parse invalid wire-format data");
  }
  return message;
}

}  // namespace dmzproxy::gateway
