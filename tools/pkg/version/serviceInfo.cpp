#include "tools/pkg/version/serviceInfo.h"

#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dmzproxy::version {
namespace {

// Folds a key for a comparison without regard to letter case: ASCII letters to lower case, and the
// two non-ASCII letters whose case folding is an ASCII letter (U+017F long s, U+212A Kelvin sign).
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

enum class Field { None, Stand, Version, RawVersion, Major, Minor, Patch };

const char* fieldName(Field f) {
  switch (f) {
    case Field::Stand:
      return "stand";
    case Field::Version:
      return "version";
    case Field::RawVersion:
      return "rawVersion";
    case Field::Major:
      return "version.Major";
    case Field::Minor:
      return "version.Minor";
    case Field::Patch:
      return "version.Patch";
    case Field::None:
      break;
  }
  return "";
}

const char* expectedType(Field f) {
  switch (f) {
    case Field::Stand:
    case Field::RawVersion:
      return "a string";
    case Field::Version:
      return "an object";
    default:
      return "an integer";
  }
}

// Decodes the events of one JSON value into a ServiceInfo. A composite value that is not decoded
// (an unknown member, a member of the wrong type) is skipped whole; the first type error is kept
// and reported once the parser has checked the whole text.
class Decoder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  ServiceInfo info;
  std::optional<std::string> typeError;
  std::string syntaxError;

  bool null() override { return scalar(nullptr, ""); }
  bool boolean(bool) override { return scalar(nullptr, "bool"); }
  bool number_integer(number_integer_t v) override {
    return scalar(&v, fmt::format("number {}", v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      if (!skipping() && started && isInteger(pending)) {
        fail(fmt::format("number {} is out of range for \"{}\"", v, fieldName(pending)));
        pending = Field::None;
        return true;
      }
      return scalar(nullptr, fmt::format("number {}", v));
    }
    const int64_t value = static_cast<int64_t>(v);
    return scalar(&value, fmt::format("number {}", v));
  }
  bool number_float(number_float_t, const string_t& raw) override {
    return scalar(nullptr, "number " + raw);
  }
  bool string(string_t& v) override {
    if (!skipping() && (pending == Field::Stand || pending == Field::RawVersion)) {
      (pending == Field::Stand ? info.Stand : info.RawVersion) = v;
      pending = Field::None;
      return true;
    }
    return scalar(nullptr, "string");
  }
  bool binary(binary_t&) override { return true; }

  bool start_object(std::size_t) override {
    if (skipping()) {
      ++skip;
    } else if (!started) {
      level = 1;
    } else if (level == 1 && pending == Field::Version) {
      level = 2;
    } else {
      mismatch("object");
      skip = 1;
    }
    started = true;
    pending = Field::None;
    return true;
  }
  bool end_object() override {
    if (skipping()) {
      --skip;
    } else {
      --level;
    }
    return true;
  }
  bool start_array(std::size_t) override {
    if (skipping()) {
      ++skip;
    } else {
      mismatch("array");
      skip = 1;
    }
    started = true;
    pending = Field::None;
    return true;
  }
  bool end_array() override {
    --skip;
    return true;
  }
  bool key(string_t& k) override {
    if (skipping()) return true;
    const std::string folded = foldKey(k);
    pending = Field::None;
    if (level == 1) {
      if (folded == "stand") pending = Field::Stand;
      if (folded == "version") pending = Field::Version;
      if (folded == "rawversion") pending = Field::RawVersion;
    } else if (level == 2) {
      if (folded == "major") pending = Field::Major;
      if (folded == "minor") pending = Field::Minor;
      if (folded == "patch") pending = Field::Patch;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string_view text = ex.what();
    // The library prefixes its messages with "[json.exception.<kind>.<id>] ".
    if (!text.empty() && text.front() == '[') {
      const size_t end = text.find("] ");
      if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    syntaxError = std::string(text);
    return false;
  }

 private:
  static bool isInteger(Field f) {
    return f == Field::Major || f == Field::Minor || f == Field::Patch;
  }
  bool skipping() const { return skip > 0; }

  // A scalar value: stored when it is an integer for an integer field, ignored when null or when
  // no field waits for it, a type error otherwise. `jsonType` is empty for null.
  bool scalar(const int64_t* integer, std::string jsonType) {
    if (skipping()) return true;
    if (!started) {
      if (!jsonType.empty()) mismatch(jsonType);
      started = true;
      return true;
    }
    if (isInteger(pending) && integer != nullptr) {
      int64_t& target = pending == Field::Major   ? info.Version.Major
                        : pending == Field::Minor ? info.Version.Minor
                                                  : info.Version.Patch;
      target = *integer;
    } else if (!jsonType.empty()) {
      mismatch(jsonType);
    }
    pending = Field::None;
    return true;
  }
  void mismatch(const std::string& jsonType) {
    if (!started) {
      fail(fmt::format("cannot decode {} into the service information (an object)", jsonType));
    } else if (pending != Field::None) {
      fail(fmt::format("cannot decode {} into \"{}\" ({})", jsonType, fieldName(pending),
                       expectedType(pending)));
    }
  }
  void fail(std::string message) {
    if (!typeError) typeError = std::move(message);
  }

  bool started = false;  // the top-level value has begun
  int level = 0;         // 1: inside the top-level object; 2: inside its "version" object
  int skip = 0;          // depth inside a composite value that is not decoded
  Field pending = Field::None;
};

}  // namespace

Result<ServiceInfo> DecodeServiceInfo(std::string_view body) {
  // The library would skip a leading byte order mark; a JSON text must not start with one.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") {
    return Status::Error("invalid character at offset 0: byte order mark before the JSON value");
  }
  Decoder decoder;
  const bool parsed = nlohmann::json::sax_parse(body.begin(), body.end(), &decoder,
                                                nlohmann::json::input_format_t::json,
                                                /*strict=*/true, /*ignore_comments=*/false);
  if (!parsed) return Status::Error(decoder.syntaxError);
  if (decoder.typeError) return Status::Error(*decoder.typeError);
  return decoder.info;
}

}  // namespace dmzproxy::version
