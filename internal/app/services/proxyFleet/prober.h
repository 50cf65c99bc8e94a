#pragma once

// Prober: the fleet's two health probes. An interface so that tests script the answers.
// Implementations are thread-safe and bound every call by its own time limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/utils/status.h"
#include "tools/pkg/version/serviceInfo.h"

namespace dmzproxy::services {

inline constexpr std::chrono::seconds kTCPProbeTimeout{5};
inline constexpr std::chrono::seconds kServiceInfoTimeout{3};
// The most of a service-information body that is read: the record is a few hundred bytes.
inline constexpr size_t kServiceInfoBodyLimit = 64 * 1024;
// The most of an answer's header block that is read: endless headers end the probe early.
inline constexpr size_t kServiceInfoHeaderLimit = 64 * 1024;

class Prober {
 public:
  virtual ~Prober() = default;

  // Opens a TCP connection to `host`:`port` and closes it at once. Ok when it was made within
  // kTCPProbeTimeout, name resolution included; otherwise the dial's message, as in
  // "dial tcp 10.0.0.1:80: connect: connection refused".
  virtual Status DialTCP(const std::string& host, int64_t port) = 0;

  // GET http://host:port/service-info with "Connection: close", within kServiceInfoTimeout in
  // all, and decodes the body whatever the status code. Follows no redirect. Errors:
  //   "prepare request err: ..."      a host or port that would change the request;
  //   "do request err: ..."           no answer within the limit, the transport failed, or the
  //                                   header block exceeds kServiceInfoHeaderLimit;
  //   "body read err: ..."            the body failed, or exceeds kServiceInfoBodyLimit;
  //   "unmarshal body json err: ..."  the body does not decode (version::DecodeServiceInfo).
  virtual Result<version::ServiceInfo> GetServiceInfo(const std::string& host, int64_t port) = 0;
};

// The prober over the network.
std::shared_ptr<Prober> NewNetProber();

// "host:port", with an IPv6 literal host (one holding a colon) in brackets unless it has them.
std::string JoinHostPort(std::string_view host, int64_t port);

}  // namespace dmzproxy::services
