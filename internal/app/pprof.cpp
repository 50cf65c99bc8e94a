#include "internal/app/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gperftools/profiler.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

// Present only when tcmalloc is linked (not under the sanitizers): the allocator's own figures.
extern "C" int MallocExtension_GetNumericProperty(const char* property, size_t* value)
    __attribute__((weak));

namespace dmzproxy::app {
namespace {

constexpr int kDefaultProfileSeconds = 30;

constexpr char kIndex[] = R"(<html>
<head><title>/debug/pprof/</title></head>
<body>
<p>/debug/pprof/</p>
<table>
<tr><td><a href="cmdline">cmdline</a></td><td>the command line of this process, arguments separated by NUL bytes</td></tr>
<tr><td><a href="profile?seconds=30">profile</a></td><td>CPU profile over ?seconds=N (default 30), gperftools format; read it with pprof and this binary</td></tr>
<tr><td><a href="symbol">symbol</a></td><td>address-to-name lookup for pprof's remote symbolizer (POST addresses joined by +)</td></tr>
<tr><td><a href="trace">trace</a></td><td>not available: this build records no execution traces</td></tr>
<tr><td><a href="/debug/vars">/debug/vars</a></td><td>command line and memory figures as JSON</td></tr>
<tr><td><a href="/debug/requests">/debug/requests</a>, <a href="/debug/events">/debug/events</a></td><td>not recorded by this build</td></tr>
</table>
<p>Not available in this build: heap and allocation profiles (the allocator is tcmalloc_minimal,
which has no heap profiler), and thread, block and mutex profiles.</p>
</body>
</html>
)";

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The arguments of /proc/self/cmdline, which ends every argument with a NUL byte.
std::vector<std::string> commandLine() {
  std::vector<std::string> args;
  const std::string raw = readFile("/proc/self/cmdline");
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) {
      end = raw.size();
    }
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Figures of /proc/self/status given in kB, as bytes.
nlohmann::json processMemory() {
  nlohmann::json out = nlohmann::json::object();
  const std::pair<std::string_view, const char*> keys[] = {
      {"VmRSS:", "residentBytes"},
      {"VmHWM:", "peakResidentBytes"},
      {"VmSize:", "virtualBytes"},
      {"VmData:", "dataBytes"},
  };
  std::istringstream status(readFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) {
      out["threads"] = std::strtoull(line.c_str() + 8, nullptr, 10);
    }
    for (const auto& [prefix, name] : keys) {
      if (line.rfind(prefix, 0) == 0) {
        out[name] = std::strtoull(line.c_str() + prefix.size(), nullptr, 10) * 1024;
      }
    }
  }
  if (MallocExtension_GetNumericProperty == nullptr) {
    out["allocator"] = "system";
    return out;
  }
  out["allocator"] = "tcmalloc_minimal";
  const std::pair<const char*, const char*> properties[] = {
      {"generic.current_allocated_bytes", "allocatedBytes"},
      {"generic.heap_size", "heapBytes"},
      {"tcmalloc.pageheap_free_bytes", "pageheapFreeBytes"},
      {"tcmalloc.pageheap_unmapped_bytes", "pageheapUnmappedBytes"},
      {"tcmalloc.current_total_thread_cache_bytes", "threadCacheBytes"},
  };
  for (const auto& [property, name] : properties) {
    size_t value = 0;
    if (MallocExtension_GetNumericProperty(property, &value) != 0) {
      out[name] = value;
    }
  }
  return out;
}

void noSniff(httplib::Response& res) { res.set_header("X-Content-Type-Options", "nosniff"); }

void plain(httplib::Response& res, int status, const std::string& text) {
  noSniff(res);
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

std::mutex profileLock;  // gperftools runs one CPU profile per process

void cpuProfile(const httplib::Request& req, httplib::Response& res) {
  int seconds = kDefaultProfileSeconds;
  if (req.has_param("seconds")) {
    const std::string text = req.get_param_value("seconds");
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (end != text.c_str() && *end == '\0' && value > 0 && value <= 24 * 3600) {
      seconds = static_cast<int>(value);
    }
  }
  std::unique_lock<std::mutex> lock(profileLock, std::try_to_lock);
  if (!lock.owns_lock()) {
    plain(res, 500, "Could not enable CPU profiling: a CPU profile is already being taken\n");
    return;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string path =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/dmz-proxy-cpu-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) {
    plain(res, 500, "Could not enable CPU profiling: cannot create a temporary file\n");
    return;
  }
  close(fd);
  if (ProfilerStart(path.c_str()) == 0) {
    unlink(path.c_str());
    plain(res, 500, "Could not enable CPU profiling: the profiler did not start\n");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ProfilerStop();
  std::string profile = readFile(path.c_str());
  unlink(path.c_str());
  noSniff(res);
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(std::move(profile), "application/octet-stream");
}

std::string symbolName(uintptr_t address) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_sname == nullptr) {
    return "";
  }
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
  std::free(demangled);
  return name;
}

// Reads addresses joined by '+' from a POST body or the raw query; answers one line per address
// it can name. "num_symbols: 1" tells pprof that lookups are served.
void symbol(const httplib::Request& req, httplib::Response& res) {
  std::string words = req.body;
  if (req.method != "POST") {
    const size_t query = req.target.find('?');
    // Clients may send the '+' separators percent-encoded.
    words = query == std::string::npos
                ? ""
                : httplib::detail::decode_url(req.target.substr(query + 1), false);
  }
  std::string out = "num_symbols: 1\n";
  size_t start = 0;
  while (start <= words.size()) {
    size_t end = words.find('+', start);
    if (end == std::string::npos) {
      end = words.size();
    }
    const std::string word = words.substr(start, end - start);
    const uintptr_t address = std::strtoull(word.c_str(), nullptr, 0);
    if (address != 0) {
      const std::string name = symbolName(address);
      if (!name.empty()) {
        char head[32];
        std::snprintf(head, sizeof head, "%#llx ", static_cast<unsigned long long>(address));
        out += head + name + "\n";
      }
    }
    start = end + 1;
  }
  plain(res, 200, out);
}

}  // namespace

void AddProfilingHandlers(httplib::Server& server) {
  server.Get("/debug/pprof", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/debug/pprof/", 301);
  });
  server.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    noSniff(res);
    res.set_content(kIndex, "text/html; charset=utf-8");
  });
  server.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    std::string joined;
    for (const std::string& arg : commandLine()) {
      if (!joined.empty()) {
        joined += '\0';
      }
      joined += arg;
    }
    plain(res, 200, joined);
  });
  server.Get("/debug/pprof/profile", cpuProfile);
  server.Get("/debug/pprof/symbol", symbol);
  server.Post("/debug/pprof/symbol", symbol);
  server.Get("/debug/pprof/trace", [](const httplib::Request&, httplib::Response& res) {
    plain(res, 501,
          "Could not enable tracing: this build records no execution traces; "
          "take a CPU profile at /debug/pprof/profile instead\n");
  });
  server.Get("/debug/pprof/(.+)", [](const httplib::Request& req, httplib::Response& res) {
    plain(res, 404, "Unknown profile: " + std::string(req.matches[1]) + "\n");
  });
  server.Get("/debug/vars", [](const httplib::Request&, httplib::Response& res) {
    const nlohmann::json vars = {{"cmdline", commandLine()}, {"memory", processMemory()}};
    res.set_content(vars.dump(2) + "\n", "application/json; charset=utf-8");
  });
  server.Get("/debug/requests", [](const httplib::Request&, httplib::Response& res) {
    plain(res, 200,
          "Request traces are not recorded by this build.\n"
          "Request counts and latencies are served as metrics at /metrics on the HTTP "
          "listeners.\n");
  });
  server.Get("/debug/events", [](const httplib::Request&, httplib::Response& res) {
    plain(res, 200,
          "Event traces are not recorded by this build.\n"
          "Events are written as JSON lines to the process log.\n");
  });
}

void ExclusiveSocketOptions(int socket) {
  const int yes = 1;
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace dmzproxy::app
