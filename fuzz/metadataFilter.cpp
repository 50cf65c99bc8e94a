// The metadata filter of the inner side: which of a caller's metadata entries a forwarded call
// carries. gRPC ends the process when an outgoing call holds an entry that its core refuses or
// that its HTTP/2 encoder cannot write, so every entry the filter passes goes out here as a
// forwarded call's would: on a real gRPC channel, whose transport writes to a socket pair that a
// thread reads and discards.
//
// Input: the key, ended by a single backslash (libFuzzer's FuzzedDataProvider), then the value.
// Properties, besides no crash or sanitizer report:
//   - a passed entry goes out on a call: gRPC takes it and writes it without stopping the
//     process (gRPC C++ aborts where the core does not take it);
//   - a passed key is legal for gRPC's core, and so is its value: a value of any bytes under a
//     key that the core treats as binary, else a value the core accepts as text;
//   - a passed key is none of the transport's (":"-prefixed or a reserved name).

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include <fuzzer/FuzzedDataProvider.h>
#include <grpc/grpc.h>
#include <grpc/grpc_posix.h>
#include <grpc/grpc_security.h>
#include <grpc/slice.h>
#include <grpc/support/time.h>

#include "fuzz/fuzzCheck.h"
#include "pkg/gateway/interceptor.h"

namespace {

// A slice that views `s`; it must not outlive it.
grpc_slice view(const std::string& s) { return grpc_slice_from_static_buffer(s.data(), s.size()); }

// One HTTP/2 channel for the whole run, its peer a thread that reads everything and answers
// nothing.
class Wire final {
 public:
  Wire() {
    grpc_init();
    int fds[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "a socket pair");
    std::thread([fd = fds[1]] {
      char buffer[64 * 1024];
      while (read(fd, buffer, sizeof(buffer)) > 0) {
      }
    }).detach();
    grpc_channel_credentials* insecure = grpc_insecure_credentials_create();
    channel = grpc_channel_create_from_fd("metadata-filter", fds[0], insecure, nullptr);
    grpc_channel_credentials_release(insecure);
    queue = grpc_completion_queue_create_for_next(nullptr);
  }

  // Starts a call whose initial metadata is the one entry and waits until the transport has
  // taken it; the call is then cancelled. The start's result: GRPC_CALL_OK when gRPC took it.
  grpc_call_error Send(const std::string& key, const std::string& value) {
    grpc_slice method = grpc_slice_from_static_string("/fuzz.Metadata/Send");
    grpc_call* call =
        grpc_channel_create_call(channel, nullptr, GRPC_PROPAGATE_DEFAULTS, queue, method, nullptr,
                                 gpr_inf_future(GPR_CLOCK_REALTIME), nullptr);
    grpc_metadata entry{};
    entry.key = view(key);
    entry.value = view(value);
    grpc_op ops[2]{};
    ops[0].op = GRPC_OP_SEND_INITIAL_METADATA;
    ops[0].data.send_initial_metadata.count = 1;
    ops[0].data.send_initial_metadata.metadata = &entry;
    ops[1].op = GRPC_OP_SEND_CLOSE_FROM_CLIENT;
    const grpc_call_error started = grpc_call_start_batch(call, ops, 2, this, nullptr);
    if (started == GRPC_CALL_OK) {
      grpc_completion_queue_next(queue, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr);
    }
    grpc_call_cancel(call, nullptr);
    grpc_call_unref(call);
    return started;
  }

 private:
  grpc_channel* channel;
  grpc_completion_queue* queue;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dmzproxy::fuzz;
  static Wire* const wire = new Wire();
  FuzzedDataProvider in(data, size);
  const std::string key = in.ConsumeRandomLengthString();
  const std::string value = in.ConsumeRemainingBytesAsString();
  if (!dmzproxy::gateway::IsPropagatedMetadata(key, value)) return 0;

  const std::string entry = Printable(key) + ": " + Printable(value);
  FUZZ_CHECK(grpc_header_key_is_legal(view(key)), "gRPC refuses the key of " + entry);
  FUZZ_CHECK(grpc_is_binary_header(view(key)) || grpc_header_nonbin_value_is_legal(view(value)),
             "gRPC refuses the text value of " + entry);
  FUZZ_CHECK(!key.starts_with(":"), "a pseudo-header: " + entry);
  for (const char* reserved : {"content-type", "user-agent", "te", "grpc-timeout", "grpc-encoding",
                               "grpc-message", "grpc-message-type", "grpc-status"}) {
    FUZZ_CHECK(key != reserved, "a reserved name: " + entry);
  }
  FUZZ_CHECK(wire->Send(key, value) == GRPC_CALL_OK, "gRPC does not take " + entry);
  return 0;
}
