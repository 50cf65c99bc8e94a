/*
 * Writes a server's version, meta, proxy addresses and datacenter into one text and hashes it into
 * an identifier. DigestInput passes a single string through the append helpers in a fixed order,
 * and MakeServiceID puts host and port before the MD5 of that text. The JSON is written by hand
 * because a changed space, key order or escape would give a different identifier from the one
 * other proxies derive.
 */
#include "internal/app/services/proxyFleet/serviceId.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include <fmt/format.h>

#include "turn_registrar/pkg/turnserver/turnServer.h"

namespace dmzproxy::services {
namespace {

void appendStrings(std::string& out, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    out += "null";
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out.push_back(',');
    turnserver::AppendJsonString(out, (*list)[i]);
  }
  out.push_back(']');
}

// A server without meta matches neither branch and adds nothing, not even null, so the addresses
// follow the version directly.
void appendMeta(std::string& out, const Meta& meta) {
  std::visit(
      [&out](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, std::optional<configs::TurnServers>>) {
          if (!m) {
            out += "null";
            return;
          }
          out.push_back('[');
          for (size_t i = 0; i < m->size(); ++i) {
            if (i > 0) out.push_back(',');
            // Marshal's text goes in unquoted, as an element of the array, so its exact bytes are
            // part of the identifier too.
            out += (*m)[i].Marshal();
          }
          out.push_back(']');
        } else if constexpr (std::is_same_v<T, configs::SIPServiceMeta>) {
          out += m.IsOutgoingCallsEnabled ? R"({"IsOutgoingCallsEnabled":true,"Organizations":)"
                                          : R"({"IsOutgoingCallsEnabled":false,"Organizations":)";
          appendStrings(out, m.Organizations);
          out.push_back('}');
        }
      },
      meta);
}

void appendAddresses(std::string& out, const ProxyAddresses& addresses) {
  if (!addresses) {
    out += "null";
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < addresses->size(); ++i) {
    if (i > 0) out.push_back(',');
    out += R"({"Host":)";
    turnserver::AppendJsonString(out, (*addresses)[i].Host);
    // In the format string `{}` takes the port and `}}` is an escaped brace that closes the
    // object: port 443 gives `,"Port":443}`.
    out += fmt::format(R"(,"Port":{}}})", (*addresses)[i].Port);
  }
  out.push_back(']');
}

std::string md5Hex(std::string_view data) {
  // Sized for OpenSSL's largest digest; `length` receives the bytes really written, 16 for MD5,
  // which become 32 digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    // Identifiers cannot be made at all: no fleet can work, so the process ends.
    std::fputs("MD5 is not available from OpenSSL\n", stderr);
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, then low: the byte 0xe7 becomes "e7".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace

std::string DigestInput(std::string_view version, const Meta& meta, const ProxyAddresses& addresses,
                        std::string_view datacenter) {
  std::string out(version);
  appendMeta(out, meta);
  appendAddresses(out, addresses);
  out += datacenter;
  return out;
}

ServiceID MakeServiceID(std::string_view host, int64_t port, std::string_view digestInput) {
  // An IPv6 literal gets no brackets here, unlike in Service::HealthCheckAddr, so the two texts
  // are not interchangeable.
  return ServiceID(fmt::format("{}:{}_{}", host, port, md5Hex(digestInput)));
}

}  // namespace dmzproxy::services
