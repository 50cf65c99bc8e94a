// The serving layer's request path: a call's bytes decoded as its method's request type (and, as
// both sides check forwarded answers, as its response type), the routing key read from ProxyInfo
// as the outer gateway reads it, and the credential-free text form of the log lines.
//
// Input: a method's full path ("/sfu.Sfu/StartEvent"), a line end, then the message bytes. A path
// that names no method picks one by its hash, so every input reaches a decoder.
// Properties, besides no crash or sanitizer report:
//   - bytes split over several slices decode as the same bytes in one piece do;
//   - the identifier read from ProxyInfo is the one the wire gives: the last ServiceID of all
//     ProxyInfo occurrences, as every protobuf parser merges them;
//   - the text form is one line, and it does not change when any credential value changes.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include "dmz_proxy/dmz_proxy.pb.h"
#include "fuzz/fuzzCheck.h"
#include "internal/app/proto/outer/proxyInfo.h"
#include "pkg/gateway/serviceTable.h"
#include "pkg/gateway/textForm.h"
#include "proto/credentialFields.h"

namespace dmzproxy::fuzz {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::internal::WireFormatLite;

constexpr const char* kSchemaFiles[] = {
#include "schemaFiles.inc"
};

struct Method {
  const gateway::MethodEntry* Entry;
  const FieldDescriptor* ProxyInfo;  // null when the request has none
};

// Every method of every service of every compiled schema file.
class Methods final {
 public:
  Methods() {
    // The parser's complaints about invalid UTF-8 are expected here by the thousand.
    google::protobuf::SetLogHandler(nullptr);
    const auto* pool = google::protobuf::DescriptorPool::generated_pool();
    for (const char* file : kSchemaFiles) {
      const auto* descriptor = pool->FindFileByName(file);
      if (descriptor == nullptr) {
        Fail("schema file linked", __FILE__, __LINE__, file);
      }
      for (int i = 0; i < descriptor->service_count(); ++i) {
        auto table = gateway::NewServiceTable(descriptor->service(i)->full_name());
        if (!table.ok()) continue;  // a client-streaming service is never served
        const gateway::ServiceTable& kept = tables.emplace_back(std::move(*table));
        for (const auto& entry : kept.Methods()) {
          auto field = outer::detail::ProxyInfoField(entry, kept.FullName());
          byPath.emplace(entry.FullPath, all.size());
          all.push_back({&entry, field.ok() ? *field : nullptr});
        }
      }
    }
  }

  const Method& Pick(std::string_view path) const {
    auto it = byPath.find(std::string(path));
    if (it != byPath.end()) return all[it->second];
    return all[std::hash<std::string_view>()(path) % all.size()];
  }

 private:
  std::deque<gateway::ServiceTable> tables;  // stable addresses for the entries below
  std::vector<Method> all;
  std::unordered_map<std::string, size_t> byPath;
};

// The bytes as a buffer of up to three slices, cut at a third and at three quarters.
grpc::ByteBuffer sliced(std::string_view bytes) {
  const size_t first = bytes.size() / 3;
  const size_t second = bytes.size() - bytes.size() / 4;
  std::vector<grpc::Slice> slices;
  size_t at = 0;
  for (size_t end : {first, second, bytes.size()}) {
    if (end > at) slices.emplace_back(bytes.data() + at, end - at);
    at = std::max(at, end);
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

// Scans well-formed wire bytes for the last value of the length-delimited field `number`.
void lastString(std::string_view bytes, int number, std::string& value) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  while (uint32_t tag = in.ReadTag()) {
    if (WireFormatLite::GetTagFieldNumber(tag) == number &&
        WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      if (!WireFormatLite::ReadString(&in, &value)) return;
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      return;
    }
  }
}

// The ServiceID a parser merging every ProxyInfo occurrence of the bytes ends with.
std::string wireServiceID(std::string_view bytes, const FieldDescriptor& proxyInfo) {
  std::string id;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  while (uint32_t tag = in.ReadTag()) {
    if (WireFormatLite::GetTagFieldNumber(tag) == proxyInfo.number() &&
        WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      std::string info;
      if (!WireFormatLite::ReadBytes(&in, &info)) break;
      lastString(info, dmz_proxy::ProxyMetaData::kServiceIDFieldNumber, id);
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      break;
    }
  }
  return id;
}

// Changes the value of `field` of `message` while keeping it set: texts grow by one byte, numbers
// move by one (never to 0), messages gain an unknown field. False for kinds it cannot change so.
bool changeValue(Message& message, const FieldDescriptor& field, int index) {
  const Reflection* r = message.GetReflection();
  const bool repeated = field.is_repeated();
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string v =
          repeated ? r->GetRepeatedString(message, &field, index) : r->GetString(message, &field);
      v.push_back('x');
      repeated ? r->SetRepeatedString(&message, &field, index, v)
               : r->SetString(&message, &field, v);
      return true;
    }
    case FieldDescriptor::CPPTYPE_INT32: {
      int32_t v =
          repeated ? r->GetRepeatedInt32(message, &field, index) : r->GetInt32(message, &field);
      v = v == -1 ? 1 : static_cast<int32_t>(static_cast<uint32_t>(v) + 1);
      repeated ? r->SetRepeatedInt32(&message, &field, index, v) : r->SetInt32(&message, &field, v);
      return true;
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      int64_t v =
          repeated ? r->GetRepeatedInt64(message, &field, index) : r->GetInt64(message, &field);
      v = v == -1 ? 1 : static_cast<int64_t>(static_cast<uint64_t>(v) + 1);
      repeated ? r->SetRepeatedInt64(&message, &field, index, v) : r->SetInt64(&message, &field, v);
      return true;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      Message& inner = repeated ? *r->MutableRepeatedMessage(&message, &field, index)
                                : *r->MutableMessage(&message, &field);
      inner.GetReflection()->MutableUnknownFields(&inner)->AddVarint(536870911, 7);
      return true;
    }
    default:
      return false;
  }
}

// Changes every credential value at any depth. Fails on a credential kind it cannot change.
void changeCredentials(Message& message) {
  const Reflection* r = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    const int n = field->is_repeated() ? r->FieldSize(message, field) : 1;
    if (schema::IsCredentialField(*field)) {
      for (int i = 0; i < n; ++i) {
        FUZZ_CHECK(changeValue(message, *field, i), "credential kind " + field->full_name());
      }
      continue;
    }
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    for (int i = 0; i < n; ++i) {
      changeCredentials(field->is_repeated() ? *r->MutableRepeatedMessage(&message, field, i)
                                             : *r->MutableMessage(&message, field));
    }
  }
}

// Decodes `bytes` as `prototype`'s type and checks the decoding and the text form; the message,
// or null when the bytes do not decode.
std::unique_ptr<Message> decodeAndCheck(const Message& prototype, std::string_view bytes,
                                        const grpc::ByteBuffer& buffer) {
  std::unique_ptr<Message> whole(prototype.New());
  const bool parsed = whole->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  auto decoded = gateway::Decode(prototype, buffer);
  FUZZ_CHECK(decoded.ok() == parsed, prototype.GetTypeName() + ": sliced bytes decode " +
                                         (decoded.ok() ? "but whole ones do not" : "not"));
  if (!parsed) return nullptr;
  std::unique_ptr<Message> message = std::move(*decoded);
  FUZZ_CHECK(google::protobuf::util::MessageDifferencer::Equals(*message, *whole),
             prototype.GetTypeName() + ": sliced bytes decode to another message");

  const std::string text = gateway::LogText(message.get());
  FUZZ_CHECK(text.find_first_of("\r\n") == std::string::npos, "text form of more than one line");
  std::unique_ptr<Message> changed(message->New());
  changed->CopyFrom(*message);
  changeCredentials(*changed);
  const std::string changedText = gateway::LogText(changed.get());
  FUZZ_CHECK(changedText == text, prototype.GetTypeName() +
                                      ": the text form shows a credential value\n  " +
                                      Printable(text) + "\n  " + Printable(changedText));
  return message;
}

}  // namespace
}  // namespace dmzproxy::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dmzproxy;
  using namespace dmzproxy::fuzz;
  static const Methods* const methods = new Methods();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t lineEnd = input.find('\n');
  const std::string_view path = input.substr(0, lineEnd);
  const std::string_view bytes =
      lineEnd == std::string_view::npos ? std::string_view() : input.substr(lineEnd + 1);
  const Method& method = methods->Pick(path);
  const grpc::ByteBuffer buffer = sliced(bytes);

  std::unique_ptr<google::protobuf::Message> request =
      decodeAndCheck(*method.Entry->RequestPrototype, bytes, buffer);
  if (request != nullptr && method.ProxyInfo != nullptr &&
      method.ProxyInfo->containing_oneof() == nullptr) {
    const std::string id = outer::detail::ServiceIDOf(*request, method.ProxyInfo);
    const std::string want = wireServiceID(bytes, *method.ProxyInfo);
    FUZZ_CHECK(id == want, method.Entry->FullPath + ": routed by " + Printable(id) +
                               ", the wire says " + Printable(want));
  }

  (void)decodeAndCheck(*method.Entry->ResponsePrototype, bytes, buffer);
  return 0;
}
