/*
 * Turns a raw request target into path and query, and looks up header fields and query parameters
 * by linear scan. NewRequest decodes the path once, while the query stays encoded until Param or
 * HasParam searches it, so each lookup parses it again. Header fields stay in a list that allows
 * duplicates, and names match without regard to ASCII case.
 */
#include "pkg/httprouter/message.h"

#include <optional>

namespace dmzproxy::httprouter {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded value of the first parameter named `key`, if any.
std::optional<std::string> findParam(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    // The split comes before decoding, so an encoded %26 or %3D stays part of a name or value.
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) {
      continue;
    }
    const size_t eq = pair.find('=');
    if (DecodeURL(pair.substr(0, eq), true) == key) {
      // A name without '=' counts as present with an empty value: "a&b=2" gives "" for a.
      return eq == std::string_view::npos ? std::string() : DecodeURL(pair.substr(eq + 1), true);
    }
  }
  return std::nullopt;
}

}  // namespace

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The first match wins; an absent field and an empty one both give "", and Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (SameName(n, name)) return v;
  }
  return "";
}

bool Headers::Has(std::string_view name) const { return Count(name) != 0; }

size_t Headers::Count(std::string_view name) const {
  size_t n = 0;
  for (const auto& field : fields) {
    n += SameName(field.first, name) ? 1 : 0;
  }
  return n;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields) {
    if (SameName(n, name)) out.push_back(v);
  }
  return out;
}

void Headers::Add(std::string name, std::string value) {
  fields.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Drops every duplicate first, so one field remains, now last in the list.
  Erase(name);
  Add(std::move(name), std::move(value));
}

void Headers::Erase(std::string_view name) {
  std::erase_if(fields, [&](const Field& f) { return SameName(f.first, name); });
}

std::string Request::Param(std::string_view key) const {
  return findParam(Query, key).value_or("");
}

bool Request::HasParam(std::string_view key) const { return findParam(Query, key).has_value(); }

Request NewRequest(std::string method, std::string target, Headers headers, std::string version,
                   std::string body) {
  Request req;
  // Found before target is moved from below. "/a%20b?x=1" gives Path "/a b" and Query "x=1"; an
  // encoded %3F does not start the query.
  const size_t question = target.find('?');
  req.Path = DecodeURL(std::string_view(target).substr(0, question), false);
  if (question != std::string::npos) {
    req.Query = target.substr(question + 1);
  }
  req.Method = std::move(method);
  req.Target = std::move(target);
  req.Headers = std::move(headers);
  req.Version = std::move(version);
  req.Body = std::move(body);
  return req;
}

void Response::SetContent(std::string body, std::string_view contentType) {
  Body = std::move(body);
  Headers.Set("Content-Type", std::string(contentType));
}

std::string DecodeURL(std::string_view text, bool plusAsBlank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Needs two characters after '%'; a cut-off or non-hex escape such as "%4" or "%zz" is kept as
    // it stands.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2B" gives 2 * 16 + 11 = 43, a literal '+', which skips the blank replacement below.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plusAsBlank && c == '+' ? ' ' : c;
  }
  return out;
}

}  // namespace dmzproxy::httprouter
