// The metadata filter of the inner side: which of a caller's metadata entries a forwarded call
// carries. gRPC ends the process when an outgoing call holds an entry its core refuses, so every
// entry the filter passes must be one that gRPC's core accepts.
//
// Input: the key, ended by a single backslash (libFuzzer's FuzzedDataProvider), then the value.
// Properties, besides no crash or sanitizer report:
//   - a passed key is legal for gRPC's core, and so is its value: a value of any bytes under a
//     key that the core treats as binary, else a value the core accepts as text;
//   - a passed key is none that gRPC or the transport owns (":"-prefixed, "grpc-").

#include <cstddef>
#include <cstdint>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>
#include <grpc/grpc.h>
#include <grpc/slice.h>

#include "fuzz/fuzzCheck.h"
#include "pkg/gateway/interceptor.h"

namespace {

// A slice that views `s`; it must not outlive it.
grpc_slice view(const std::string& s) { return grpc_slice_from_static_buffer(s.data(), s.size()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dmzproxy::fuzz;
  FuzzedDataProvider in(data, size);
  const std::string key = in.ConsumeRandomLengthString();
  const std::string value = in.ConsumeRemainingBytesAsString();
  if (!dmzproxy::gateway::IsPropagatedMetadata(key, value)) return 0;

  const std::string entry = Printable(key) + ": " + Printable(value);
  FUZZ_CHECK(grpc_header_key_is_legal(view(key)), "gRPC refuses the key of " + entry);
  FUZZ_CHECK(grpc_is_binary_header(view(key)) || grpc_header_nonbin_value_is_legal(view(value)),
             "gRPC refuses the text value of " + entry);
  FUZZ_CHECK(!key.starts_with(":") && !key.starts_with("grpc-"), "a reserved key: " + entry);
  return 0;
}
