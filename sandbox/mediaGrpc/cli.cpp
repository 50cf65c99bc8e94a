#include "sandbox/mediaGrpc/cli.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "sandbox/mediaGrpc/script.h"

namespace dmzproxy::sandbox {

void PrintLine(const std::string& line) {
  static std::mutex mu;
  // Held over text, newline and flush, so another caller's line cannot land between them.
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool ParseNumber(const char* text, long max, long* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  // Rejects text without digits, trailing characters as in "80x", and values outside 0..max.
  if (end == text || *end != '\0' || v < 0 || v > max) {
    return false;
  }
  *out = v;
  return true;
}

bool ParseStandInOptions(int argc, char** argv, bool allowRefuse, StandInOptions* out) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--host" && hasValue) {
      out->Host = argv[++i];
    } else if (arg == "--port" && hasValue && ParseNumber(argv[i + 1], 65535, &out->Port)) {
      ++i;
    } else if (arg == "--threads" && hasValue && ParseNumber(argv[i + 1], 1024, &out->Threads)) {
      ++i;
    } else if (arg == "--script" && hasValue) {
      out->ScriptPath = argv[++i];
    } else if (arg == "--quiet") {
      out->Quiet = true;
    } else if (arg == "--refuse" && allowRefuse) {
      out->Refuse = true;
    } else {
      return false;
    }
  }
  return true;
}

Status LoadScript(const std::string& path, MediaGrpc& server) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // Reading through rdbuf leaves the state of `in` alone, so this catches a failed open, not an
  // empty file.
  if (!in) {
    return Status::Error("cannot read " + path);
  }
  auto script = ParseScript(text.str());
  if (!script.ok()) {
    return script.status();
  }
  // Reached only once the whole script has parsed, so a bad script sets no answers.
  for (auto& [p, answer] : *script) {
    server.SetAnswer(p, std::move(answer));
  }
  return OkStatus();
}

std::string ListenAddress(const std::string& host, long port) {
  // A colon marks IPv6: "::1" with 8080 gives "[::1]:8080".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace dmzproxy::sandbox
