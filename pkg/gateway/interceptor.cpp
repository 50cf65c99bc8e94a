/*
 * Implements the chain links that count calls, time them, record the peer's subject and copy the
 * caller's metadata. The factories hand out immutable objects that many calls share, so whatever a
 * link learns about a call goes into that call's CallValues. RequestTime depends on this: Before
 * stores the start there and After subtracts it. MetadataPropagation passes each entry through
 * IsPropagatedMetadata before it reaches OutgoingMetadata.
 */
#include "pkg/gateway/interceptor.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>

#include <grpc/grpc_security_constants.h>
#include <grpcpp/security/auth_context.h>

#include "pkg/metrics/grpcServerMetrics.h"

namespace dmzproxy::gateway {

namespace {

metrics::GRPCType typeOf(const MethodEntry& method) {
  return method.Kind == MethodKind::ServerStream ? metrics::GRPCType::ServerStream
                                                 : metrics::GRPCType::Unary;
}

// The MessageReceived and MessageSent hooks run for streaming calls only, so a unary call's
// messages are counted in Before and Ended instead. A unary call that succeeds adds one each to
// started, received, handled and sent; one that fails adds nothing to sent.
class requestMetrics final : public Interceptor {
 public:
  void Before(CallView& call) const override {
    auto& m = metrics::GRPCServerMetrics::Get();
    const auto& method = call.Method();
    m.Started(typeOf(method), method.FullPath);
    if (method.Kind == MethodKind::Unary) {
      m.MsgReceived(metrics::GRPCType::Unary, method.FullPath);
    }
  }
  // Counts here and not in After, because the reply budget may still replace the status After saw.
  void Ended(CallView& call, const grpc::Status& status) const override {
    auto& m = metrics::GRPCServerMetrics::Get();
    const auto& method = call.Method();
    m.Handled(typeOf(method), method.FullPath, status.error_code());
    if (method.Kind == MethodKind::Unary && status.ok()) {
      m.MsgSent(metrics::GRPCType::Unary, method.FullPath);
    }
  }
  void MessageReceived(CallView& call) const override {
    metrics::GRPCServerMetrics::Get().MsgReceived(typeOf(call.Method()), call.Method().FullPath);
  }
  void MessageSent(CallView& call) const override {
    metrics::GRPCServerMetrics::Get().MsgSent(typeOf(call.Method()), call.Method().FullPath);
  }
};

class requestTime final : public Interceptor {
 public:
  // The clock is shared by all calls using this link, so it must bear being called from several
  // threads at once.
  explicit requestTime(std::function<int64_t()> nowNs) : nowNs(std::move(nowNs)) {}
  void Before(CallView& call) const override { call.Values().RequestTimeStartNs = nowNs(); }
  void After(CallView& call, const grpc::Status& /*status*/) const override {
    // With a start of 1000 and a clock now at 3500 the header says "2500"; a clock that stepped
    // back gives "0", not a negative number.
    int64_t elapsed = nowNs() - call.Values().RequestTimeStartNs;
    // gRPC C++ aborts on a header key that is not lower case.
    call.Context().AddInitialMetadata("ishybridmetricsenabled", "true");
    call.Context().AddInitialMetadata("hybridremoterequestprocessingtimens",
                                      std::to_string(elapsed < 0 ? 0 : elapsed));
  }

 private:
  std::function<int64_t()> nowNs;
};

class authHook final : public Interceptor {
 public:
  void Before(CallView& call) const override {
    auto auth = call.Context().auth_context();
    if (!auth || !auth->IsPeerAuthenticated()) {
      return;
    }
    auto subject = auth->FindPropertyValues(GRPC_X509_SUBJECT_PROPERTY_NAME);
    if (!subject.empty()) {
      // Copies the bytes by length, since the property is only a view into the authentication
      // context. Of several subjects the first is taken.
      call.Values().PeerSubject.assign(subject.front().data(), subject.front().size());
    }
  }
};

class metadataPropagation final : public Interceptor {
 public:
  void Before(CallView& call) const override {
    auto& out = call.Values().OutgoingMetadata;
    // The metadata is a multimap, so a repeated key comes up once per value and each value is
    // judged and copied by itself.
    for (const auto& [key, value] : call.Context().client_metadata()) {
      std::string_view k(key.data(), key.size());
      std::string_view v(value.data(), value.size());
      if (IsPropagatedMetadata(k, v)) {
        out.emplace_back(std::string(k), std::string(v));
      }
    }
  }
};

// The transport's reserved names, which a gRPC client sets itself.
constexpr std::string_view kReserved[] = {
    "content-type", "user-agent",        "te",          "grpc-timeout", "grpc-encoding",
    "grpc-message", "grpc-message-type", "grpc-status",
};

// The keys that gRPC C++ 1.51 owns (the README lists each with what gRPC does with it): on an
// outgoing call it writes its own value in their place, drops them or, for
// grpclb_client_stats, ends the process; the others its server never hands to an application.
constexpr std::string_view kOwnedByGRPC[] = {
    "grpc-accept-encoding",
    "grpc-internal-encoding-request",
    "grpc-previous-rpc-attempts",
    "grpc-retry-pushback-ms",
    "grpc-trace-bin",
    "grpc-tags-bin",
    "grpc-server-stats-bin",
    "endpoint-load-metrics-bin",
    "lb-cost-bin",
    "grpclb_client_stats",
    "content-length",
};

// Compares whole names, not the "grpc-" prefix: "grpc-status" is refused, while
// "grpc-status-details-bin" is not matched here.
bool isReservedOrOwned(std::string_view key) {
  return std::ranges::find(kReserved, key) != std::end(kReserved) ||
         std::ranges::find(kOwnedByGRPC, key) != std::end(kOwnedByGRPC);
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first: for a shorter s the subtraction would wrap around and substr
  // would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::shared_ptr<const Interceptor> RequestMetrics() { return std::make_shared<requestMetrics>(); }

std::shared_ptr<const Interceptor> RequestTime(std::function<int64_t()> nowNs) {
  // An empty std::function would throw when called, so the default clock is put in before the link
  // is built.
  if (!nowNs) {
    nowNs = [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
  return std::make_shared<requestTime>(std::move(nowNs));
}

std::shared_ptr<const Interceptor> AuthHook() { return std::make_shared<authHook>(); }

std::shared_ptr<const Interceptor> MetadataPropagation() {
  return std::make_shared<metadataPropagation>();
}

bool IsPropagatedMetadata(std::string_view key, std::string_view value) {
  if (key.empty() || key.starts_with(":") || isReservedOrOwned(key)) {
    return false;
  }
  for (char c : key) {
    // Upper case is refused, not converted: "X-Id" fails at its first character.
    bool legal =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!legal) {
      return false;
    }
  }
  // gRPC's core takes a key as binary only when "-bin" follows at least one character.
  if (key.size() > 4 && endsWith(key, "-bin")) {
    // A binary value may hold any bytes, since gRPC encodes it for the wire. The bare key "-bin"
    // is too short to count as binary and has its value checked as text.
    return true;
  }
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    // A line break (0x0a) or a byte such as 0xc3 from UTF-8 text refuses the entry; an empty value
    // passes.
    if (u < 0x20 || u > 0x7e) {
      return false;
    }
  }
  return true;
}

}  // namespace dmzproxy::gateway
