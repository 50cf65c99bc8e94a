// The service-information decoder: the JSON answer of a media server's GET /service-info.
//
// Input: the answer's body.
// Properties, besides no crash or sanitizer report:
//   - an answer that decodes is exactly one JSON text (a second parser accepts it);
//   - blanks around the value change nothing: the same answer decodes, or fails, with them;
//   - a decoded record, written back as JSON, decodes to the same record.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzzCheck.h"
#include "tools/pkg/version/serviceInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dmzproxy;
  using namespace dmzproxy::fuzz;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const Result<version::ServiceInfo> decoded = version::DecodeServiceInfo(body);

  const std::string padded = " \n\t" + std::string(body) + "\r\n ";
  const Result<version::ServiceInfo> paddedDecoded = version::DecodeServiceInfo(padded);
  FUZZ_CHECK(decoded.ok() == paddedDecoded.ok(),
             "blanks around the value changed the outcome: " + Printable(body));
  if (!decoded.ok()) {
    FUZZ_CHECK(!decoded.status().message().empty(), "a failure without a message");
    return 0;
  }
  FUZZ_CHECK(*paddedDecoded == *decoded, "blanks around the value changed the record");
  FUZZ_CHECK(nlohmann::json::accept(body), "decoded a text that is not one JSON value");

  const version::ServiceInfo& info = *decoded;
  std::string written;
  try {
    written = nlohmann::json{{"stand", info.Stand},
                             {"version",
                              {{"Major", info.Version.Major},
                               {"Minor", info.Version.Minor},
                               {"Patch", info.Version.Patch}}},
                             {"rawVersion", info.RawVersion}}
                  .dump();
  } catch (const nlohmann::json::exception& e) {
    FUZZ_CHECK(false, std::string("the record cannot be written as JSON: ") + e.what());
  }
  const Result<version::ServiceInfo> again = version::DecodeServiceInfo(written);
  FUZZ_CHECK(again.ok(), "the written record does not decode: " + again.status().message());
  FUZZ_CHECK(*again == info, "decodes differently: " + Printable(written));
  return 0;
}
