/*
 * Turns script text into answers, recorded calls into JSON lines, and message bytes into JSON and
 * back. ParseScript hands each member of the root object to one builder, which decodes base64 or
 * encodes a typed response through the message functions. Those look up a method's types in the
 * descriptors compiled into the program, so only linked schemas can be used. Errors travel up as
 * values, and the first one rejects the whole script.
 */
#include "sandbox/mediaGrpc/script.h"

#include <memory>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

namespace dmzproxy::sandbox {

namespace {

using nlohmann::json;

// Null when no slash is left after the leading one is removed, or when no linked schema has the
// method. So "*" cannot take a typed response: it ends as "unknown method *".
const google::protobuf::MethodDescriptor* methodAt(std::string_view path) {
  // "/sfu.Sfu/StartEvent" is "sfu.Sfu.StartEvent" in the descriptor pool.
  if (path.starts_with('/')) {
    path.remove_prefix(1);
  }
  std::string name(path);
  size_t slash = name.rfind('/');
  if (slash == std::string::npos) {
    return nullptr;
  }
  name[slash] = '.';
  return google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(name);
}

std::unique_ptr<google::protobuf::Message> newMessage(const google::protobuf::Descriptor* type) {
  const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  return std::unique_ptr<google::protobuf::Message>(prototype->New());
}

Result<Entries> entriesOf(const json& object, const std::string& what) {
  if (!object.is_object()) {
    return Status::Error("script: " + what + " is not an object");
  }
  Entries out;
  for (const auto& [key, value] : object.items()) {
    if (!value.is_string()) {
      return Status::Error("script: " + what + " " + key + " is not a text");
    }
    out.emplace_back(key, value.get<std::string>());
  }
  return out;
}

// Absent members keep their defaults, so {} means OK with an empty response. For plain values the
// type test is part of the condition, so a mistyped member falls through to the last branch like
// an unknown one. Members come in key order, so when both response forms are given, responseBytes
// comes later and wins.
Result<ScriptedAnswer> answerOf(const std::string& path, const json& answerJson) {
  if (!answerJson.is_object()) {
    return Status::Error("script: the answer of " + path + " is not an object");
  }
  ScriptedAnswer answer;
  for (const auto& [key, value] : answerJson.items()) {
    if (key == "code" && value.is_number_integer()) {
      answer.Code = static_cast<grpc::StatusCode>(value.get<int>());
    } else if (key == "message" && value.is_string()) {
      answer.Message = value.get<std::string>();
    } else if (key == "details" && value.is_string()) {
      auto bytes = FromBase64(value.get<std::string>());
      if (!bytes.ok()) {
        return Status::Error("script: details of " + path + ": " + bytes.status().message());
      }
      answer.Details = *bytes;
    } else if (key == "responseBytes" && value.is_string()) {
      auto bytes = FromBase64(value.get<std::string>());
      if (!bytes.ok()) {
        return Status::Error("script: responseBytes of " + path + ": " + bytes.status().message());
      }
      answer.Response = *bytes;
    } else if (key == "response") {
      // No type test here: the value is turned back into text and the protobuf parser decides
      // whether it fits the path's response type.
      auto bytes = MessageFromJSON(path, false, value.dump());
      if (!bytes.ok()) {
        return Status::Error("script: response of " + path + ": " + bytes.status().message());
      }
      answer.Response = *bytes;
    } else if (key == "headers" || key == "trailers") {
      auto entries = entriesOf(value, key + " of " + path);
      if (!entries.ok()) {
        return entries.status();
      }
      (key == "headers" ? answer.Headers : answer.Trailers) = *entries;
    } else if (key == "delayMs" && value.is_number_integer()) {
      answer.DelayMs = value.get<int64_t>();
    } else {
      return Status::Error("script: unknown or mistyped member " + key + " in the answer of " +
                           path);
    }
  }
  return answer;
}

}  // namespace

Result<std::map<std::string, ScriptedAnswer>> ParseScript(std::string_view text) {
  json root;
  try {
    // parse throws on malformed text; the exception stops here and becomes an error value like the
    // others.
    root = json::parse(text);
  } catch (const std::exception& e) {
    return Status::Error(std::string("script: ") + e.what());
  }
  if (!root.is_object()) {
    return Status::Error("script: not a JSON object");
  }
  std::map<std::string, ScriptedAnswer> out;
  for (const auto& [path, answerJson] : root.items()) {
    auto answer = answerOf(path, answerJson);
    if (!answer.ok()) {
      return answer.status();
    }
    out.emplace(path, std::move(*answer));
  }
  return out;
}

std::string CallJSON(const ReceivedCall& call) {
  // An array of pairs rather than an object, because a caller may send the same key more than
  // once.
  json metadata = json::array();
  for (const auto& [key, value] : call.Metadata) {
    // Binary entries are not valid UTF-8 in general.
    metadata.push_back({key, key.ends_with("-bin") ? Base64(value) : value});
  }
  json line = {{"path", call.Path},
               {"request", Base64(call.Request)},
               {"metadata", metadata},
               {"deadlineMs", call.DeadlineMs ? json(*call.DeadlineMs) : json(nullptr)}};
  // Indent -1 keeps the object on one line. The path and the plain metadata values are written as
  // they came, and invalid UTF-8 in them becomes the replacement character, where the default
  // handler would throw.
  return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Base64(std::string_view bytes) {
  // Every started group of 3 bytes takes 4 characters, and EVP_EncodeBlock adds a zero byte at the
  // end: 4 bytes need 4 * 2 + 1 = 9. The returned count leaves that byte out, so the resize cuts
  // the text to 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

Result<std::string> FromBase64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return Status::Error("bad base64");
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) {
    return Status::Error("bad base64");
  }
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t padding = 0;
  // For example, 8 characters ending in == decode to 6 bytes, of which the last 2 stand for
  // padding, so 4 are kept.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && padding < 2; --i) {
    ++padding;
  }
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

Result<std::string> MessageFromJSON(std::string_view path, bool request, std::string_view text) {
  const auto* method = methodAt(path);
  if (method == nullptr) {
    return Status::Error("unknown method " + std::string(path));
  }
  auto message = newMessage(request ? method->input_type() : method->output_type());
  // Under the default options a field the type does not have is an error, so a misspelt name in a
  // script is reported instead of dropped.
  auto parsed = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(text.data(), text.size()), message.get());
  if (!parsed.ok()) {
    return Status::Error(parsed.ToString());
  }
  return message->SerializeAsString();
}

Result<std::string> MessageToJSON(std::string_view path, bool request, std::string_view bytes,
                                  bool zeroValues) {
  const auto* method = methodAt(path);
  if (method == nullptr) {
    return Status::Error("unknown method " + std::string(path));
  }
  const char* what = request ? "request does not decode" : "response does not decode";
  auto message = newMessage(request ? method->input_type() : method->output_type());
  // Fields the schema does not define still parse, but they do not appear in the JSON, so the text
  // may hold less than the bytes did.
  if (!message->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Status::Error(what);
  }
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  options.always_print_primitive_fields = zeroValues;
  std::string out;
  if (!google::protobuf::util::MessageToJsonString(*message, &out, options).ok()) {
    return Status::Error(what);
  }
  return out;
}

}  // namespace dmzproxy::sandbox
