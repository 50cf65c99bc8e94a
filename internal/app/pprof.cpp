/*
 * Answers the requests of the profiling listener from the process's own /proc files, the dynamic
 * symbol table, tcmalloc's figures and gperftools' CPU profiler. ServeProfiling splits them in
 * two: a GET for the CPU profile goes to a detached thread that runs cpuProfile, and the rest goes
 * through servePage on the calling thread. Both paths fill a Response and hand it to the reply
 * callback. The one state shared between requests is profileLock, which cpuProfile holds from
 * before the profiler starts until the result has been read.
 */
#include "internal/app/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <gperftools/profiler.h>
#include <nlohmann/json.hpp>

// Present only when tcmalloc is linked (not under the sanitizers): the allocator's own figures.
extern "C" int MallocExtension_GetNumericProperty(const char* property, size_t* value)
    __attribute__((weak));

namespace dmzproxy::app {
namespace {

// Also used when the seconds parameter is present but not acceptable.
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

// A file that cannot be opened gives an empty string, so callers then see no arguments or no
// figures rather than an error.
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
    // A last argument without its NUL byte is still taken whole. An empty argument in the middle
    // stays as an empty string: a, NUL, NUL, b, NUL gives three entries.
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
    // The search is pinned to position 0, so it tests for a prefix. This line is a plain count,
    // hence no factor of 1024 as for the sizes below.
    if (line.rfind("Threads:", 0) == 0) {
      out["threads"] = std::strtoull(line.c_str() + 8, nullptr, 10);
    }
    for (const auto& [prefix, name] : keys) {
      if (line.rfind(prefix, 0) == 0) {
        // Parsing skips the blanks after the prefix and stops before the unit: "VmRSS:  2048 kB"
        // becomes 2097152.
        out[name] = std::strtoull(line.c_str() + prefix.size(), nullptr, 10) * 1024;
      }
    }
  }
  // The weak symbol is null without tcmalloc, and calling it would crash, so the figures end here.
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
      {"tcmalloc.max_total_thread_cache_bytes", "threadCacheLimitBytes"},
  };
  for (const auto& [property, name] : properties) {
    size_t value = 0;
    // A property that the allocator does not know is left out of the JSON instead of being shown
    // as 0.
    if (MallocExtension_GetNumericProperty(property, &value) != 0) {
      out[name] = value;
    }
  }
  return out;
}

using httprouter::Request;
using httprouter::Response;

// Tells browsers to keep to the declared content type instead of guessing one from the body.
void noSniff(Response& res) { res.Headers.Set("X-Content-Type-Options", "nosniff"); }

void plain(Response& res, int status, const std::string& text) {
  noSniff(res);
  res.Status = status;
  res.SetContent(text, "text/plain; charset=utf-8");
}

std::mutex profileLock;  // gperftools runs one CPU profile per process

// Blocks for the profile's length: never on the listener's loop.
void cpuProfile(const Request& req, Response& res) {
  int seconds = kDefaultProfileSeconds;
  if (req.HasParam("seconds")) {
    const std::string text = req.Param("seconds");
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The number must run to the end of the text and lie between 1 and 86400. "90s", "0" and an
    // empty value all keep the default of 30, and a number too large for long comes back as
    // LONG_MAX, which the upper bound turns away.
    if (end != text.c_str() && *end == '\0' && value > 0 && value <= 24 * 3600) {
      seconds = static_cast<int>(value);
    }
  }
  // Trying instead of waiting refuses a second request at once; otherwise it would queue for the
  // length of the running profile. The lock is held until the function returns, on the error paths
  // too.
  std::unique_lock<std::mutex> lock(profileLock, std::try_to_lock);
  if (!lock.owns_lock()) {
    plain(res, 500, "Could not enable CPU profiling: a CPU profile is already being taken\n");
    return;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string path =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/dmz-proxy-cpu-XXXXXX";
  // mkstemp replaces the X characters in place, so path must be writable and afterwards holds the
  // real name. The descriptor is not needed: the profiler opens the file by its name.
  const int fd = mkstemp(path.data());
  if (fd < 0) {
    plain(res, 500, "Could not enable CPU profiling: cannot create a temporary file\n");
    return;
  }
  close(fd);
  if (ProfilerStart(path.c_str()) == 0) {
    // The file already exists by now, so this early return has to remove it as well.
    unlink(path.c_str());
    plain(res, 500, "Could not enable CPU profiling: the profiler did not start\n");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Stopping writes out the samples still buffered, so it must come before the file is read. The
  // file can go once its content is in memory.
  ProfilerStop();
  std::string profile = readFile(path.c_str());
  unlink(path.c_str());
  noSniff(res);
  res.Headers.Set("Content-Disposition", "attachment; filename=\"profile\"");
  res.SetContent(std::move(profile), "application/octet-stream");
}

// Names the function that an address falls in, or returns an empty string. dladdr sees dynamic
// symbols only, so a function that the binary does not export is not found under its own name.
std::string symbolName(uintptr_t address) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_sname == nullptr) {
    return "";
  }
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  // A C function's name is not mangled and fails to demangle, so the raw name serves. The text is
  // copied into name before the buffer from __cxa_demangle, which the caller owns, is freed;
  // freeing null does nothing.
  std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
  std::free(demangled);
  return name;
}

// Reads addresses joined by '+' from a POST body or the raw query; answers one line per address
// it can name. "num_symbols: 1" tells pprof that lookups are served.
void symbol(const Request& req, Response& res) {
  std::string words = req.Body;
  if (req.Method != "POST") {
    // Clients may send the '+' separators percent-encoded.
    words = httprouter::DecodeURL(req.Query, false);
  }
  std::string out = "num_symbols: 1\n";
  size_t start = 0;
  // With start equal to the size, one more pass sees an empty word, which parses as 0 and is
  // skipped. The last word sets start past the size, which ends the loop.
  while (start <= words.size()) {
    size_t end = words.find('+', start);
    if (end == std::string::npos) {
      end = words.size();
    }
    const std::string word = words.substr(start, end - start);
    // Base 0 lets the prefix decide, so 0x10 and 16 are the same address. Text that is no number
    // gives 0 and gets no line.
    const uintptr_t address = std::strtoull(word.c_str(), nullptr, 0);
    if (address != 0) {
      const std::string name = symbolName(address);
      if (!name.empty()) {
        // Enough for the longest case: 0x, 16 hex digits, a blank and the closing NUL make 20
        // bytes.
        char head[32];
        std::snprintf(head, sizeof head, "%#llx ", static_cast<unsigned long long>(address));
        out += head + name + "\n";
      }
    }
    start = end + 1;
  }
  plain(res, 200, out);
}

// The pages that answer at once, by exact path.
bool servePage(const Request& req, Response& res) {
  const std::string& path = req.Path;
  if (req.Method == "POST") {
    if (path == "/debug/pprof/symbol") {
      symbol(req, res);
      return true;
    }
    return false;
  }
  if (req.Method != "GET") {
    return false;
  }
  if (path == "/debug/pprof") {
    // The index links to its pages by relative names, which resolve under /debug/pprof/ only when
    // the address ends in a slash.
    res.Status = 301;
    res.Headers.Set("Location", "/debug/pprof/");
  } else if (path == "/debug/pprof/") {
    noSniff(res);
    res.SetContent(kIndex, "text/html; charset=utf-8");
  } else if (path == "/debug/pprof/cmdline") {
    std::string joined;
    for (const std::string& arg : commandLine()) {
      if (!joined.empty()) {
        joined += '\0';
      }
      joined += arg;
    }
    plain(res, 200, joined);
  } else if (path == "/debug/pprof/symbol") {
    symbol(req, res);
  } else if (path == "/debug/pprof/trace") {
    plain(res, 501,
          "Could not enable tracing: this build records no execution traces; "
          "take a CPU profile at /debug/pprof/profile instead\n");
  } else if (path.starts_with("/debug/pprof/") && path.size() > 13) {
    // Has to come after the named pages, whose paths share this prefix. The prefix is 13
    // characters long, so /debug/pprof/heap is answered with "Unknown profile: heap".
    plain(res, 404, "Unknown profile: " + path.substr(13) + "\n");
  } else if (path == "/debug/vars") {
    const nlohmann::json vars = {{"cmdline", commandLine()}, {"memory", processMemory()}};
    // Arguments may hold bytes that are not UTF-8, on which dump would throw by default; the
    // replace handler writes a substitute character instead.
    res.SetContent(vars.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                   "application/json; charset=utf-8");
  } else if (path == "/debug/requests") {
    plain(res, 200,
          "Request traces are not recorded by this build.\n"
          "Request counts and latencies are served as metrics at /metrics on the HTTP "
          "listeners.\n");
  } else if (path == "/debug/events") {
    plain(res, 200,
          "Event traces are not recorded by this build.\n"
          "Events are written as JSON lines to the process log.\n");
  } else {
    return false;
  }
  return true;
}

}  // namespace

void ServeProfiling(Request req, httprouter::Reply reply) {
  if (req.Method == "GET" && req.Path == "/debug/pprof/profile") {
    // The detached thread outlives this call, so it shares ownership of the request and takes its
    // own copy of reply. The copy left here can still answer if the thread does not start.
    auto shared = std::make_shared<Request>(std::move(req));
    try {
      std::thread([shared, reply] {
        Response res;
        // An exception that left the thread's function would end the whole process. The response
        // is started afresh, so nothing half filled is sent along with the 500.
        try {
          cpuProfile(*shared, res);
        } catch (...) {
          res = Response();
          plain(res, 500, "Could not take the CPU profile\n");
        }
        reply(std::move(res));
      }).detach();
    } catch (const std::system_error&) {
      // The thread's function never ran in this case, so this is the request's only reply.
      Response res;
      plain(res, 500, "Could not enable CPU profiling: no thread for the profile\n");
      reply(std::move(res));
    }
    return;
  }
  Response res;
  if (!servePage(req, res)) {
    res = Response();
    res.Status = 404;
  }
  reply(std::move(res));
}

}  // namespace dmzproxy::app
