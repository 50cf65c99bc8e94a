#pragma once

// The HTTP request and response values that the routers, their middleware and the transport
// share. Plain value types: no sockets, no transport. Thread-compatible.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dmzproxy::httprouter {

// Header fields in the order they were added; names compare without regard to letter case.
class Headers final {
 public:
  using Field = std::pair<std::string, std::string>;
  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields(fields) {}

  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  size_t Count(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  // Appends one field; fields of the same name stay.
  void Add(std::string name, std::string value);
  // Replaces every field of `name` with one.
  void Set(std::string name, std::string value);
  void Erase(std::string_view name);

  auto begin() const { return fields.begin(); }
  auto end() const { return fields.end(); }
  size_t size() const { return fields.size(); }
  bool empty() const { return fields.empty(); }

 private:
  std::vector<Field> fields;
};

// True when `a` and `b` are equal without regard to ASCII letter case.
bool SameName(std::string_view a, std::string_view b);

// One request as the router sees it.
struct Request {
  std::string Method;           // as sent, letter case kept: "GET"
  std::string Target;           // as sent: "/ping?service_node_id=a%3Ab"
  std::string Path;             // the target's path, percent-decoded: "/ping"
  std::string Query;            // the target's query, without "?", not decoded
  std::string Version;          // "HTTP/1.1", "HTTP/1.0" or "HTTP/2.0"
  httprouter::Headers Headers;  // with HTTP/2, ":authority" arrives as "Host"
  std::string Body;

  // The first value of query parameter `key`, percent-decoded with '+' as a blank; "" when
  // absent.
  std::string Param(std::string_view key) const;
  bool HasParam(std::string_view key) const;
};

// Builds a request from its parts, splitting and decoding `target` as the transport does. The
// entry for callers without a socket: a request built here and handed to Router::ServeHTTP is
// answered as the same request arriving over the network.
Request NewRequest(std::string method, std::string target, Headers headers = {},
                   std::string version = "HTTP/1.1", std::string body = "");

// One answer. Status 0 is read as 200.
struct Response {
  int Status = 200;
  httprouter::Headers Headers;
  std::string Body;

  // Sets the body and its "Content-Type".
  void SetContent(std::string body, std::string_view contentType);
};

// Percent-decodes `text`; with `plusAsBlank`, '+' becomes ' '. A '%' without two hex digits
// after it stays as it is.
std::string DecodeURL(std::string_view text, bool plusAsBlank);

}  // namespace dmzproxy::httprouter
