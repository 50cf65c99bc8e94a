#pragma once

// Test helpers: a blocking HTTP/1.1 client on loopback, plain or TLS (the server's certificate is
// not checked), with raw-byte access for tests that break the protocol on purpose. For tests
// only: no part of the service uses it. Thread-compatible.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/httprouter/message.h"
#include "pkg/utils/status.h"

namespace dmzproxy::httprouter::testing {

struct ClientResponse {
  int Status = 0;
  httprouter::Headers Headers;
  std::string Body;
};

struct FetchOptions {
  int Port = 0;
  std::string Host = "127.0.0.1";
  std::string Method = "GET";
  std::string Target = "/";
  httprouter::Headers Headers;  // "Host" and "Connection: close" are added unless given
  std::string Body;             // sent with its Content-Length when not empty
  bool TLS = false;
  std::chrono::milliseconds Timeout{10000};
};

// One request on a fresh connection, read until the server closes it. Errors: the connection
// failed, the time ran out, or the answer does not parse.
Result<ClientResponse> Fetch(const FetchOptions& options);

struct Exchanged {
  std::string Bytes;     // everything the server sent
  bool Closed = false;   // the server closed the connection (else the time ran out)
  std::string Protocol;  // with TLS: the protocol chosen by ALPN, "" when none
};

// Connects, sends `bytes`, and reads until the server closes or `timeout` passes. With `tls`,
// `alpn` lists the protocols offered ("h2", "http/1.1"; none when empty).
Result<Exchanged> Exchange(int port, std::string_view bytes, std::chrono::milliseconds timeout,
                           bool tls = false, const std::vector<std::string>& alpn = {},
                           const std::string& host = "127.0.0.1");

// The HTTP/1.1 answers in `bytes`, in order; a trailing part that is not a whole answer is
// left out. Bodies by Content-Length, chunked, or up to the end for the last answer.
std::vector<ClientResponse> ParseResponses(std::string_view bytes);

}  // namespace dmzproxy::httprouter::testing
