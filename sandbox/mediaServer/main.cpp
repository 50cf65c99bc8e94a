// dmz-sandbox-media-server: a loopback stand-in for one media server's health side, for run-local
// and the end-to-end tests. It serves GET /service-info over plain HTTP, accepts (and at once
// closes) connections on a plain TCP port, and prints, flushed at once:
//   listening http on 127.0.0.1:40123
//   listening tcp on 127.0.0.1:40124
//   service-info {"stand":"sandbox","version":{"Major":1,"Minor":0,"Patch":0},"rawVersion":"1.0.0"}
//   version 2.0.0
// Its version changes while it runs: POST /control/version with the new version text as the body
// (answered 204). The media server's gRPC services are served by dmz-sandbox-media-grpc.
//
// Usage: dmz-sandbox-media-server [--host HOST] [--http-port PORT] [--tcp-port PORT]
//                                 [--version TEXT] [--stand TEXT]
//   --host       address to bind (default 127.0.0.1)
//   --http-port  port of /service-info; 0 (the default) picks a free one
//   --tcp-port   plain TCP port; 0 (the default) picks a free one
//   --version    the initial rawVersion (default 1.0.0); "Major.Minor.Patch" also fills "version"
//   --stand      the "stand" text (default sandbox)
// Runs until killed. Exit status 2 for a bad command line, 1 when an address cannot be bound.

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/httprouter/server.h"

namespace {

constexpr char kUsage[] =
    "usage: dmz-sandbox-media-server [--host HOST] [--http-port PORT] [--tcp-port PORT] "
    "[--version TEXT] [--stand TEXT]\n";

void printLine(const std::string& line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool parsePort(const char* text, int* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 65535) return false;
  *out = static_cast<int>(v);
  return true;
}

std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// The answer's body for `rawVersion`: "version" holds its numbers when it reads Major.Minor.Patch.
std::string serviceInfo(const std::string& stand, const std::string& rawVersion) {
  long long major = 0, minor = 0, patch = 0;
  char rest = 0;
  if (std::sscanf(rawVersion.c_str(), "%lld.%lld.%lld%c", &major, &minor, &patch, &rest) != 3) {
    major = minor = patch = 0;
  }
  nlohmann::ordered_json body = {
      {"stand", stand},
      {"version", {{"Major", major}, {"Minor", minor}, {"Patch", patch}}},
      {"rawVersion", rawVersion},
  };
  return body.dump();
}

// Listens on `host`:`port` and closes every connection it accepts. Returns the bound port, or -1.
int startTcpListener(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 64) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(list);
  if (fd < 0) return -1;
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  const int boundPort = bound.ss_family == AF_INET6
                            ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                            : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  std::thread([fd] {
    for (;;) {
      const int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) close(conn);
    }
  }).detach();
  return boundPort;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  std::string stand = "sandbox";
  std::string initialVersion = "1.0.0";
  int httpPort = 0;
  int tcpPort = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--host" && hasValue) {
      host = argv[++i];
    } else if (arg == "--http-port" && hasValue && parsePort(argv[i + 1], &httpPort)) {
      ++i;
    } else if (arg == "--tcp-port" && hasValue && parsePort(argv[i + 1], &tcpPort)) {
      ++i;
    } else if (arg == "--version" && hasValue) {
      initialVersion = argv[++i];
    } else if (arg == "--stand" && hasValue) {
      stand = argv[++i];
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }

  std::mutex versionLock;
  std::string version = initialVersion;

  auto serve = [&](dmzproxy::httprouter::Request req, dmzproxy::httprouter::Reply reply) {
    dmzproxy::httprouter::Response res;
    if (req.Method == "GET" && req.Path == "/service-info") {
      std::string current;
      {
        std::lock_guard<std::mutex> hold(versionLock);
        current = version;
      }
      const std::string body = serviceInfo(stand, current);
      printLine("service-info " + body);
      res.SetContent(body, "application/json");
    } else if (req.Method == "POST" && req.Path == "/control/version") {
      {
        std::lock_guard<std::mutex> hold(versionLock);
        version = req.Body;
      }
      printLine("version " + req.Body);
      res.Status = 204;
    } else {
      res.Status = 404;
    }
    reply(std::move(res));
  };
  auto server = dmzproxy::httprouter::Server::Listen(serve, joinHostPort(host, httpPort));
  if (!server.ok()) {
    std::fprintf(stderr, "cannot listen on %s: %s\n", joinHostPort(host, httpPort).c_str(),
                 server.status().message().c_str());
    return 1;
  }
  const int boundHttp = (*server)->Port();
  const int boundTcp = startTcpListener(host, tcpPort);
  if (boundTcp < 0) {
    std::fprintf(stderr, "cannot listen on %s\n", joinHostPort(host, tcpPort).c_str());
    return 1;
  }
  printLine("listening http on " + joinHostPort(host, boundHttp));
  printLine("listening tcp on " + joinHostPort(host, boundTcp));
  (void)(*server)->Serve(false);
  return 1;
}
