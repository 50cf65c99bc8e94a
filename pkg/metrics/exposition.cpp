/*
 * Builds the answer to a metrics scrape. The registry's families are collected as copies, the
 * process figures are read afresh and appended to them, and the whole is sorted and turned into
 * text. The process figures never enter the registry, so they exist only within one answer. The
 * scrape counters are the only state kept between calls, made once by whichever entry point runs
 * first. Helpers report failures as a Status and libraries throw; both end in the same 500 answer.
 */
#include "pkg/metrics/exposition.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "pkg/metrics/grpcServerMetrics.h"
#include "pkg/utils/status.h"

namespace dmzproxy::metrics {

namespace {

// References into the registry, which is never destroyed, so they stay valid for the life of the
// process.
struct ScrapeFamilies {
  prometheus::Counter& ok;
  prometheus::Counter& failed;
  prometheus::Gauge& inFlight;
};

// The static's initializer runs once even when several first scrapes arrive together; the others
// wait for it. The object is never freed, so scrapes during process exit can still use it.
ScrapeFamilies& scrapeFamilies() {
  static ScrapeFamilies* families = [] {
    auto& registry = ProcessRegistry();
    auto& byCode = prometheus::BuildCounter()
                       .Name("promhttp_metric_handler_requests_total")
                       .Help("Total number of scrapes by HTTP status code.")
                       .Register(registry);
    auto& inFlight = prometheus::BuildGauge()
                         .Name("promhttp_metric_handler_requests_in_flight")
                         .Help("Current number of scrapes being served.")
                         .Register(registry);
    // 503 is never answered here (scrapes are not limited); it is listed from the start like the
    // others so that dashboards find all three codes.
    byCode.Add({{"code", "503"}});
    return new ScrapeFamilies{byCode.Add({{"code", "200"}}), byCode.Add({{"code", "500"}}),
                              inFlight.Add({})};
  }();
  return *families;
}

// Reads to the end of the stream and does not ask for a size first, since files in /proc report a
// size of 0. An empty file gives an empty string and an OK status; the callers' parsing then
// rejects it.
Status readFile(const char* path, std::string& out) {
  std::ifstream in(path);
  if (!in) {
    return Status::Error(std::string("open ") + path + ": " + std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return OkStatus();
}

// A family with one series and no labels. Every type but Counter is stored as a gauge value, so
// pass only Counter or Gauge.
prometheus::MetricFamily single(std::string name, std::string help, prometheus::MetricType type,
                                double value) {
  prometheus::MetricFamily family{std::move(name), std::move(help), type, {}};
  prometheus::ClientMetric metric;
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  family.metric.push_back(std::move(metric));
  return family;
}

// The process_* families, read now.
Status collectProcess(std::vector<prometheus::MetricFamily>& out) {
  std::string stat;
  if (Status s = readFile("/proc/self/stat", stat); !s.ok()) {
    return s;
  }
  // The command name (field 2) is in parentheses and may hold blanks: split after its end.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) {
    return Status::Error("malformed /proc/self/stat");
  }
  // For "42 (a (b) c) S 1 ..." the last parenthesis is the one after "c", so the rest starts with
  // "S".
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> fields;  // fields[0] is field 3 (state)
  for (std::string f; rest >> f;) {
    fields.push_back(std::move(f));
  }
  // The highest field used below is 24, which is fields[21], so at least 22 entries are needed.
  if (fields.size() < 22) {
    return Status::Error("malformed /proc/self/stat");
  }
  // `n` counts from 1 as /proc numbers its fields, so field(14) is fields[11]. std::stod throws on
  // text that is no number; Scrape() turns that into a 500.
  auto field = [&](size_t n) { return std::stod(fields[n - 3]); };

  std::string procStat;
  if (Status s = readFile("/proc/stat", procStat); !s.ok()) {
    return s;
  }
  // The process's start is given relative to boot, so the boot time is needed to make it an epoch
  // time. -1 marks it as not found.
  double bootTime = -1;
  std::istringstream lines(procStat);
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 is a prefix test; the prefix is six characters long, which substr(6)
    // skips.
    if (line.rfind("btime ", 0) == 0) {
      bootTime = std::stod(line.substr(6));
    }
  }
  if (bootTime < 0) {
    return Status::Error("no btime in /proc/stat");
  }

  std::error_code ec;
  double openFds = 0;
  // The error_code forms do not throw: an error ends the loop and is checked after it. The
  // descriptor opened to read this directory is itself among the entries.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++openFds;
  }
  if (ec) {
    return Status::Error("read /proc/self/fd: " + ec.message());
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Status::Error(std::string("getrlimit: ") + std::strerror(errno));
  }

  // Every source has been read by now, so the error returns above leave `out` as it was.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double pageSize = static_cast<double>(sysconf(_SC_PAGESIZE));
  using prometheus::MetricType;
  // Fields 14 and 15 are user and system time in clock ticks: at 100 ticks a second, 250 + 50
  // ticks are 3 seconds.
  out.push_back(single("process_cpu_seconds_total",
                       "Total user and system CPU time spent in seconds.", MetricType::Counter,
                       (field(14) + field(15)) / ticks));
  out.push_back(
      single("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, openFds));
  out.push_back(single("process_max_fds", "Maximum number of open file descriptors.",
                       MetricType::Gauge, static_cast<double>(limit.rlim_cur)));
  out.push_back(single("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                       MetricType::Gauge, field(23)));
  // Field 24 counts pages, unlike field 23, which is in bytes: 1000 pages of 4096 bytes are
  // 4096000 bytes.
  out.push_back(single("process_resident_memory_bytes", "Resident memory size in bytes.",
                       MetricType::Gauge, field(24) * pageSize));
  // Field 22 is in ticks since boot: btime 1700000000 and 12345 ticks at 100 a second give
  // 1700000123.45.
  out.push_back(single("process_start_time_seconds",
                       "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
                       bootTime + field(22) / ticks));
  return OkStatus();
}

}  // namespace

void RegisterScrapeFamilies() { scrapeFamilies(); }

ScrapeAnswer Scrape() {
  // Stays null if registering the families throws; failure() then answers without counting.
  ScrapeFamilies* scrape = nullptr;
  auto failure = [&](const std::string& reason) {
    if (scrape != nullptr) {
      scrape->failed.Increment();
    }
    return ScrapeAnswer{500, "text/plain; charset=utf-8",
                        "An error has occurred while gathering metrics: " + reason + "\n"};
  };
  try {
    scrape = &scrapeFamilies();
    scrape->inFlight.Increment();
    // Takes the gauge down again on every way out, including error returns and exceptions. It must
    // directly follow the increment, so that nothing can throw between the two.
    struct Leave {
      prometheus::Gauge& gauge;
      ~Leave() { gauge.Decrement(); }
    } leave{scrape->inFlight};

    std::vector<prometheus::MetricFamily> families = ProcessRegistry().Collect();
    if (Status s = collectProcess(families); !s.ok()) {
      return failure(s.message());
    }
    // Stable order for readers and diffs: families by name, series by labels.
    std::stable_sort(families.begin(), families.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
    for (auto& family : families) {
      std::sort(family.metric.begin(), family.metric.end(),
                [](const auto& a, const auto& b) { return a.label < b.label; });
    }
    ScrapeAnswer answer{200, std::string(kTextContentType),
                        prometheus::TextSerializer().Serialize(families)};
    // Counted after gathering: a scrape's text shows the scrapes before it.
    scrape->ok.Increment();
    return answer;
  } catch (const std::exception& e) {
    // `leave` has been destroyed by now, but `scrape` points to an object that lives for the
    // process, so the failure can still be counted.
    return failure(e.what());
  }
}

}  // namespace dmzproxy::metrics
