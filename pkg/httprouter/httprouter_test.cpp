/*
 * Tests the HTTP server, router, probe routes and request metrics, mostly over real loopback
 * connections. A typical test builds a router, lets a Server serve it from a second thread on a
 * port the system picks, sends requests through the test client, and compares the answers, metric
 * series, log lines or panic lines read from a pipe. Two things are shared by the whole process:
 * the metrics registry, so tests compare counts before and after, and a replacement for accept
 * that fails on demand. A server is stopped and its thread joined before the result of Serve is
 * read.
 */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <prometheus/registry.h>

#include "pkg/httprouter/cors.h"
#include "pkg/httprouter/probeRouter.h"
#include "pkg/httprouter/requestMetrics.h"
#include "pkg/httprouter/router.h"
#include "pkg/httprouter/server.h"
#include "pkg/httprouter/testClient.h"
#include "pkg/metrics/grpcServerMetrics.h"

// Errors that the next accept calls of this process fail with, one each, before the system's own
// accept runs again.
namespace {
// The test thread fills the list while a listener's thread empties it inside accept, so both take
// this lock.
std::mutex injectedLock;
std::vector<int> injectedErrors;  // guarded by injectedLock; the next one is at the back
}  // namespace

// A definition in the executable is found before the one in the C library, so a listener in this
// process accepts through this function. The C linkage gives it the same symbol name.
extern "C" int accept(int fd, sockaddr* address, socklen_t* length) {
  {
    // The inner block releases the lock before the system's accept runs, which may block and would
    // otherwise hold up a test that wants to inject an error.
    std::lock_guard<std::mutex> hold(injectedLock);
    if (!injectedErrors.empty()) {
      // The caller sees what a failed system call gives: -1 with errno set. No connection is
      // taken, so a waiting one is still there for the next accept.
      errno = injectedErrors.back();
      injectedErrors.pop_back();
      return -1;
    }
  }
  using Accept = int (*)(int, sockaddr*, socklen_t*);
  // RTLD_NEXT looks the name up past this object and so finds the system's function; calling
  // accept by name would come back here forever. The static is looked up once, and its
  // initialization is thread-safe.
  static const auto system = reinterpret_cast<Accept>(::dlsym(RTLD_NEXT, "accept"));
  return system(fd, address, length);
}

namespace dmzproxy::httprouter {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The identifier contains a colon, which lets the ping test send it both as it is and as %3A.
constexpr const char* kNodeID = "0.0.0.0:50051_dc1";
constexpr const char* kJSON = "application/json; charset=UTF-8";
// The body is a JSON string, so the quotes and the line end belong to the expected bytes.
const std::string kPingRefused =
    "\"service_node_id is not equal to executed one in this instance\"\n";

// A pipe whose read end never blocks.
class Pipe {
 public:
  Pipe() {
    // A constructor cannot use the ASSERT macros, which return a value-less failure from the
    // function, so a failed pipe is recorded and the test runs on.
    EXPECT_EQ(::pipe(fds), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    ::close(fds[0]);
    // CloseWriteEnd may have closed this end already. Closing the number again could hit a
    // descriptor that was opened since.
    if (fds[1] >= 0) {
      ::close(fds[1]);
    }
  }
  int ReadEnd() const { return fds[0]; }
  int WriteEnd() const { return fds[1]; }
  void CloseWriteEnd() {
    ::close(fds[1]);
    // Marks the end as closed for the destructor.
    fds[1] = -1;
  }
  // Reads what is in the pipe now. The loop ends at 0, when the write end is closed and the pipe
  // is empty, or at -1, which is what an empty non-blocking pipe gives while a writer remains.
  // Nothing written therefore gives "" without a wait.
  std::string Drain() {
    std::string out;
    char buf[8192];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Reads until a line end arrives or `deadline` passes.
  std::string ReadLine(std::chrono::steady_clock::time_point deadline) {
    std::string out;
    // The loop waits in steps of at most 100 ms, so it can overrun the deadline by about that
    // much.
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      ::poll(&p, 1, 100);
      // The result of poll is not needed: after a timeout Drain adds nothing and the loop checks
      // the clock again.
      out += Drain();
    }
    // May hold more than one line if several came together, or a part of one, or nothing, if the
    // deadline passed first.
    return out;
  }

 private:
  int fds[2] = {-1, -1};
};

// Serves `router` on a free loopback port for the life of the object.
class Served {
 public:
  // The port is open once Listen returns, so a test may send as soon as the object exists, even if
  // the thread has not reached Serve yet. Tests declare the router before this object, so the
  // router is destroyed after the serving thread has ended.
  explicit Served(const Router& router) {
    auto listening = Server::Listen(router, "127.0.0.1:0");
    if (!listening.ok()) {
      // With no server there is no thread either; the destructor checks the null pointer before it
      // stops and joins.
      ADD_FAILURE() << listening.status().message();
      return;
    }
    server = std::move(*listening);
    // The thread writes to `result` through `this`. The class cannot be copied or moved, because
    // of its unique_ptr and its declared destructor, so that pointer stays valid.
    serving = std::thread([this] { result = server->Serve(); });
  }
  ~Served() {
    if (server) {
      // Stop makes Serve return, the join waits for that, and after the join `result` can be read
      // without a race. Joining first would wait forever.
      server->Stop();
      serving.join();
      EXPECT_TRUE(result.ok()) << result.message();
    }
  }
  int Port() const { return server->Port(); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(Port()); }

 private:
  std::unique_ptr<Server> server;
  std::thread serving;
  Status result;
};

// One answer, or why there is none.
struct Answer {
  // Set when an answer came; otherwise `error` tells why. The dereferencing operators need it set,
  // and the explicit bool lets a test assert that first.
  std::optional<testing::ClientResponse> got;
  std::string error;
  explicit operator bool() const { return got.has_value(); }
  const testing::ClientResponse* operator->() const { return &*got; }
  const testing::ClientResponse& operator*() const { return *got; }
};

// Sends one request and waits for its answer. A failure to get one comes back in the Answer
// instead of failing the test here, so the caller's SCOPED_TRACE names the case.
Answer send(const Served& served, const std::string& method, const std::string& target,
            const Headers& headers = {}, const std::string& body = "") {
  testing::FetchOptions options;
  options.Port = served.Port();
  options.Method = method;
  options.Target = target;
  options.Headers = headers;
  // A request without a body gets no Content-Type from here, which keeps the GET and HEAD cases
  // plain.
  if (!body.empty()) {
    options.Headers.Add("Content-Type", "text/plain");
    options.Body = body;
  }
  Result<testing::ClientResponse> got = testing::Fetch(options);
  if (!got.ok()) {
    return {std::nullopt, got.status().message()};
  }
  return {std::move(*got), ""};
}

// Gives the values of a repeated field as a list, so the Vary checks can compare both the values
// and their order.
std::vector<std::string> headerValues(const testing::ClientResponse& res, const std::string& name) {
  return res.Headers.Values(name);
}

// The series of `family` in `registry` with exactly `labels`: a counter's value or a histogram's
// count, and the histogram's bucket bounds; 0 and none when absent.
struct Sample {
  double value = 0;
  double sum = 0;
  std::vector<double> bounds;
};
// Takes a snapshot of the whole registry and walks it. A series matches when its label map is
// equal to `labels`, so one label more or less is a mismatch, while the order of labels plays no
// part.
Sample sample(prometheus::Registry& registry, const std::string& family,
              const prometheus::Labels& labels) {
  for (const auto& f : registry.Collect()) {
    if (f.name != family) {
      continue;
    }
    for (const auto& m : f.metric) {
      prometheus::Labels got;
      for (const auto& l : m.label) {
        got.emplace(l.name, l.value);
      }
      if (got != labels) {
        continue;
      }
      // Types other than histograms are read as counters; the families asked for in these tests
      // are one or the other.
      if (f.type != prometheus::MetricType::Histogram) {
        return {m.counter.value, 0, {}};
      }
      // The number of observations goes into `value`, so callers compare counters and histograms
      // the same way.
      Sample s{static_cast<double>(m.histogram.sample_count), m.histogram.sample_sum, {}};
      for (const auto& b : m.histogram.bucket) {
        s.bounds.push_back(b.upper_bound);
      }
      return s;
    }
  }
  // A series appears with its first request, so reading 0 for a missing one makes "before" values
  // work for series that do not exist yet.
  return {};
}
// Reads from the registry that the probe routers of the whole process share, so the value can
// include requests of earlier tests; callers compare differences.
double count(const std::string& family, const prometheus::Labels& labels) {
  return sample(metrics::ProcessRegistry(), family, labels).value;
}

prometheus::Labels requestLabels(const std::string& code, const std::string& method,
                                 const std::string& host, const std::string& url) {
  return {{"code", code}, {"method", method}, {"host", host}, {"url", url}};
}

// What the series of `family` with each set of labels counts.
struct Counted {
  prometheus::Labels labels;
  double count;
};
// An expected count of 0 also passes for a series that does not exist. The metrics tests use that
// to show that a label set got no series of its own.
void expectCounts(prometheus::Registry& registry, const std::string& family,
                  const std::vector<Counted>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.labels.at("code") + " " + c.labels.at("host") + " " + c.labels.at("url"));
    EXPECT_EQ(sample(registry, family, c.labels).value, c.count);
  }
}

TEST(ProbeRouterTest, Answers) {
  Pipe panics;
  auto router = NewProbeRouter(kInnerSubsystem, kNodeID, false, panics.WriteEnd());
  Served served(*router);
  // An empty contentType or allow means the header must read as empty, as in the 204 answers and
  // the 404 to HEAD, which have no body.
  struct Case {
    const char* name;
    std::string method, target, body;
    int status;
    std::string wantBody, contentType, allow;
  };
  const std::string allow = "OPTIONS, GET";
  // Some cases pin down details that are easy to change by accident: the identifier is compared
  // with letter case, the first of two values decides, `pretty` needs no value, a trailing slash
  // is another path, and HEAD is refused where only GET is registered.
  const Case cases[] = {
      {"ping with the identifier", "GET", "/ping?service_node_id=0.0.0.0:50051_dc1", "", 204, "",
       "", ""},
      {"ping with it URL-encoded", "GET", "/ping?service_node_id=0.0.0.0%3A50051_dc1", "", 204, "",
       "", ""},
      {"ping in other letter case", "GET", "/ping?service_node_id=0.0.0.0:50051_DC1", "", 400,
       kPingRefused, kJSON, ""},
      {"ping without it", "GET", "/ping", "", 400, kPingRefused, kJSON, ""},
      {"ping uses the first value", "GET",
       "/ping?service_node_id=other&service_node_id=0.0.0.0:50051_dc1", "", 400, kPingRefused,
       kJSON, ""},
      {"a JSON string stays one line when pretty", "GET", "/ping?pretty", "", 400, kPingRefused,
       kJSON, ""},
      {"health check", "GET", "/healthCheck", "", 204, "", "", ""},
      {"POST to ping", "POST", "/ping", "", 405, "{\"message\":\"Method Not Allowed\"}\n", kJSON,
       allow},
      {"POST with a body", "POST", "/healthCheck", "a=1", 405,
       "{\"message\":\"Method Not Allowed\"}\n", kJSON, allow},
      {"HEAD is not GET", "HEAD", "/healthCheck", "", 405, "", "", allow},
      {"no route", "GET", "/nothing", "", 404, "{\"message\":\"Not Found\"}\n", kJSON, ""},
      {"no route, pretty", "GET", "/nothing?pretty", "", 404,
       "{\n  \"message\": \"Not Found\"\n}\n", kJSON, ""},
      {"no route, HEAD", "HEAD", "/nothing", "", 404, "", "", ""},
      {"paths match exactly", "GET", "/ping/", "", 404, "{\"message\":\"Not Found\"}\n", kJSON, ""},
      {"no route, DELETE with a body", "DELETE", "/nothing", "x", 404,
       "{\"message\":\"Not Found\"}\n", kJSON, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = send(served, c.method, c.target, {}, c.body);
    // Fatal, because the checks below dereference the answer.
    ASSERT_TRUE(res) << res.error;
    EXPECT_EQ(res->Status, c.status);
    EXPECT_EQ(res->Body, c.wantBody);
    EXPECT_EQ(res->Headers.Get("Content-Type"), c.contentType);
    EXPECT_EQ(res->Headers.Get("Allow"), c.allow);
    // An answer with status 204 has no body and must not declare a length either.
    if (c.status == 204) {
      EXPECT_FALSE(res->Headers.Has("Content-Length"));
    }
  }
  // None of these requests may have ended in the panic recovery, which writes to this pipe.
  EXPECT_EQ(panics.Drain(), "");
}

TEST(ProbeRouterTest, DebugModeIndentsAndExplainsErrors) {
  Pipe panics;
  auto router = NewProbeRouter(kInnerSubsystem, kNodeID, true, panics.WriteEnd());
  Served served(*router);
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // The object bodies gain an "error" member and are indented without `pretty` in the query. The
  // ping refusal is a bare JSON string, so debug mode leaves it as it is.
  const Case cases[] = {
      {"GET", "/nothing", 404,
       "{\n  \"error\": \"code=404, message=Not Found\",\n  \"message\": \"Not Found\"\n}\n"},
      {"POST", "/ping", 405,
       "{\n  \"error\": \"code=405, message=Method Not Allowed\",\n  \"message\": \"Method Not "
       "Allowed\"\n}\n"},
      {"GET", "/ping", 400, kPingRefused},
      {"GET", "/ping?service_node_id=0.0.0.0:50051_dc1", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = send(served, c.method, c.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Status, c.status);
    EXPECT_EQ(res->Body, c.body);
  }
}

TEST(ProbeRouterTest, Cors) {
  Pipe panics;
  auto router = NewProbeRouter(kInnerSubsystem, kNodeID, false, panics.WriteEnd());
  // If a preflight got as far as this handler, the status would be 500 and the pipe would hold a
  // line, so the case below would fail twice over.
  router->Get("/panic", [](Context&) { throw std::runtime_error("must not run"); });
  Served served(*router);
  const Headers origin = {{"Origin", "https://app.example"}};
  struct Case {
    const char* name;
    std::string method, path;
    Headers headers;
    int status;
    // allowOrigin expects the headers sent to a request with Origin, preflight the additional ones
    // for OPTIONS with Origin. OPTIONS without Origin still gets 204, but counts as neither.
    bool allowOrigin, preflight;
  };
  const Case cases[] = {
      {"preflight", "OPTIONS", "/healthCheck", origin, 204, true, true},
      {"preflight never reaches a handler", "OPTIONS", "/panic", origin, 204, true, true},
      {"preflight on a path without route", "OPTIONS", "/nothing", origin, 204, true, true},
      {"OPTIONS without Origin", "OPTIONS", "/healthCheck", {}, 204, false, false},
      {"GET with Origin", "GET", "/healthCheck", origin, 204, true, false},
      {"GET without Origin", "GET", "/healthCheck", {}, 204, false, false},
      {"error answer with Origin", "GET", "/nothing", origin, 404, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = send(served, c.method, c.path, c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Status, c.status);
    if (c.status == 204) {
      EXPECT_EQ(res->Body, "");
    }
    // The allowed origin is "*" and does not repeat the origin that was sent.
    EXPECT_EQ(res->Headers.Get("Access-Control-Allow-Origin"), c.allowOrigin ? "*" : "");
    EXPECT_EQ(res->Headers.Get("Access-Control-Allow-Credentials"), c.allowOrigin ? "true" : "");
    EXPECT_EQ(res->Headers.Get("Access-Control-Allow-Methods"),
              c.preflight ? "GET,HEAD,PUT,PATCH,POST,DELETE,OPTIONS" : "");
    EXPECT_EQ(res->Headers.Get("Access-Control-Allow-Headers"),
              c.preflight ? "Origin,Content-Type,Accept,Authorization" : "");
    EXPECT_FALSE(res->Headers.Has("Access-Control-Expose-Headers"));
    EXPECT_FALSE(res->Headers.Has("Access-Control-Max-Age"));
    // Vary names Origin even when the request had none, since the answer would differ with one. A
    // preflight adds the two request headers that it depends on.
    if (c.preflight) {
      EXPECT_THAT(headerValues(*res, "Vary"), ElementsAre("Origin", "Access-Control-Request-Method",
                                                          "Access-Control-Request-Headers"));
    } else {
      EXPECT_THAT(headerValues(*res, "Vary"), ElementsAre("Origin"));
    }
  }
  EXPECT_EQ(panics.Drain(), "");
}

TEST(ProbeRouterTest, RequestsCountedWithRouteAndCode) {
  Pipe panics;
  auto router = NewProbeRouter(kInnerSubsystem, kNodeID, false, panics.WriteEnd());
  Served served(*router);
  // The host label carries the port of this server, which keeps most series apart from those of
  // other tests. A port may be given out again, so the counts are still compared as differences.
  const std::string host = served.Host();
  struct Case {
    prometheus::Labels labels;
    double count;
    double bodyBytes;  // the bytes written as the body, in all
  };
  // With its line end the "Not Found" body has 24 bytes and the "Method Not Allowed" body 33, so
  // two 404 answers add 48 to the sum.
  const double notFoundBody = std::string("{\"message\":\"Not Found\"}\n").size();
  const double notAllowedBody = std::string("{\"message\":\"Method Not Allowed\"}\n").size();
  const Case cases[] = {
      {requestLabels("204", "GET", host, "/ping"), 1, 0},
      {requestLabels("405", "POST", host, "/ping"), 1, notAllowedBody},
      {requestLabels("404", "GET", host, "/nothing"), 2, 2 * notFoundBody},
  };
  const char* families[] = {"echo_inner_requests_total", "echo_inner_request_duration_seconds",
                            "echo_inner_request_size_bytes", "echo_inner_response_size_bytes"};
  // Family and code are enough as the key because the three cases have different codes. A new case
  // with a code already used would need a wider key.
  std::map<std::pair<std::string, std::string>, Sample> before;
  for (const auto& c : cases) {
    for (const char* family : families) {
      before[{family, c.labels.at("code")}] = sample(metrics::ProcessRegistry(), family, c.labels);
    }
  }

  // The four requests match the counts above. The url label is "/ping" without the query, and for
  // a path without a route it is the path that was asked for.
  ASSERT_EQ(send(served, "GET", "/ping?service_node_id=0.0.0.0:50051_dc1")->Status, 204);
  ASSERT_EQ(send(served, "POST", "/ping")->Status, 405);
  ASSERT_EQ(send(served, "GET", "/nothing")->Status, 404);
  ASSERT_EQ(send(served, "GET", "/nothing")->Status, 404);

  // The bounds are compared exactly and in order, with the closing infinite bucket included.
  const std::vector<double> durationBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                              0.5,   1,    2.5,   5,    10,  INFINITY};
  const std::vector<double> sizeBounds = {1024,    2048,    5120,    10240,    102400,  512000,
                                          1048576, 2621440, 5242880, 10485760, INFINITY};
  for (const auto& c : cases) {
    const std::string code = c.labels.at("code");
    for (const char* family : families) {
      SCOPED_TRACE(std::string(family) + " " + code);
      // Read straight after the answers came, so the check relies on a request being recorded
      // before its answer reaches the client.
      const Sample now = sample(metrics::ProcessRegistry(), family, c.labels);
      const Sample& was = before[{family, code}];
      EXPECT_EQ(now.value - was.value, c.count);
      const std::string name = family;
      if (name.ends_with("_seconds")) {
        EXPECT_EQ(now.bounds, durationBounds);
      } else if (name.ends_with("_bytes")) {
        EXPECT_EQ(now.bounds, sizeBounds);
      }
      // The size depends on the headers the client adds, so a positive sum is enough here;
      // ApproximateRequestSize has its own test with exact numbers.
      if (name.ends_with("request_size_bytes")) {
        EXPECT_GT(now.sum - was.sum, 0);
      }
      // Just the body bytes count, not the status line or headers, so the 204 adds 0.
      if (name.ends_with("response_size_bytes")) {
        EXPECT_EQ(now.sum - was.sum, c.bodyBytes);
      }
    }
  }
}

TEST(ProbeRouterTest, MetricsServeTheWholeRegistryAndNotThemselves) {
  Pipe panics;
  auto inner = NewProbeRouter(kInnerSubsystem, kNodeID, false, panics.WriteEnd());
  auto outer = NewProbeRouter(kOuterSubsystem, kNodeID, false, panics.WriteEnd());
  Served innerServed(*inner);
  Served outerServed(*outer);
  // Creates a gRPC series in the process registry, which must then appear on the pages of both
  // HTTP routers.
  metrics::GRPCServerMetrics::Get().Started(metrics::GRPCType::Unary, "/probe.Test/Metrics");
  // A family shows once it has a series: one request on each router.
  ASSERT_EQ(send(innerServed, "GET", "/healthCheck")->Status, 204);
  ASSERT_EQ(send(outerServed, "GET", "/ping?service_node_id=0.0.0.0:50051_dc1")->Status, 204);

  std::vector<std::string> texts;
  // The inner router is scraped twice. If scrapes were counted, the last page would show the first
  // two under url="/metrics", which the check at the end rules out.
  for (const Served* served : {&innerServed, &outerServed, &innerServed}) {
    auto res = send(*served, "GET", "/metrics");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->Status, 200);
    EXPECT_EQ(res->Headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    texts.push_back(res->Body);
  }
  const std::string help[][2] = {
      {"requests_total",
       "How many HTTP requests processed, partitioned by status code and HTTP method."},
      {"request_duration_seconds", "The HTTP request latencies in seconds."},
      {"response_size_bytes", "The HTTP response sizes in bytes."},
      {"request_size_bytes", "The HTTP request sizes in bytes."},
  };
  // Checked by search: a failure names the missing text, not the whole page.
  auto holds = [](const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  };
  // Both subsystems are looked for on every page, whichever router served it, because the routers
  // share one registry.
  for (const std::string& text : texts) {
    for (const char* subsystem : {"echo_inner", "echo_outer"}) {
      for (const auto& [name, helpText] : help) {
        const std::string line =
            "# HELP " + std::string(subsystem) + "_" + name + " " + helpText + "\n";
        EXPECT_TRUE(holds(text, line)) << line;
      }
    }
    // A leading line end ties a match to the start of a line, and the text stops before the value
    // where the value can vary. Labels appear sorted by name. The in-flight value is exactly 1:
    // the scrape that is producing the page.
    std::vector<std::string> wanted = {
        "\necho_inner_requests_total{code=\"204\",host=\"" + innerServed.Host() +
            "\",method=\"GET\",url=\"/healthCheck\"} ",
        "\necho_outer_requests_total{code=\"204\",host=\"" + outerServed.Host() +
            "\",method=\"GET\",url=\"/ping\"} ",
        "\ngrpc_server_started_total{grpc_method=\"Metrics\",grpc_service=\"probe.Test\","
        "grpc_type=\"unary\"} ",
        "\npromhttp_metric_handler_requests_in_flight 1\n",
        "\nprocess_resident_memory_bytes ",
        "\nprocess_open_fds ",
    };
    // The series for 500 and 503 must be there although no scrape ended that way, so they exist
    // from the start with a count of 0.
    for (const char* code : {"200", "500", "503"}) {
      wanted.push_back("promhttp_metric_handler_requests_total{code=\"" + std::string(code) +
                       "\"}");
    }
    for (const auto& part : wanted) {
      EXPECT_TRUE(holds(text, part)) << part;
    }
    EXPECT_FALSE(holds(text, "url=\"/metrics\"")) << "scrapes are not counted";
  }
}

TEST(ProbeRouterTest, PanicAnswerIsCountedAndKeepsCorsHeaders) {
  Pipe panics;
  auto router = NewProbeRouter(kInnerSubsystem, kNodeID, false, panics.WriteEnd());
  // One handler throws a standard exception, whose text goes into the panic line, and the other an
  // int, which has no text, so its type is named instead.
  router->Get("/panic", [](Context&) { throw std::runtime_error("boom"); });
  router->Get("/throw-number", [](Context&) { throw 7; });
  Served served(*router);
  const auto panicLabels = requestLabels("500", "GET", served.Host(), "/panic");
  const double panicsBefore = count("echo_inner_requests_total", panicLabels);

  // The client gets a fixed body without the exception's text; "boom" appears in the panic line
  // alone.
  auto res = send(served, "GET", "/panic", {{"Origin", "https://app.example"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Status, 500);
  EXPECT_EQ(res->Body, "{\"code\":500,\"message\":\"Internal Server Error\"}\n");
  EXPECT_EQ(res->Headers.Get("Content-Type"), kJSON);
  // CORS set its headers before the handler ran; the recovery keeps them on the answer.
  EXPECT_EQ(res->Headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_THAT(headerValues(*res, "Vary"), ElementsAre("Origin"));
  // The metrics run outside the recovery and record the answer's 500.
  EXPECT_EQ(count("echo_inner_requests_total", panicLabels) - panicsBefore, 1);

  const std::string line =
      panics.ReadLine(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  EXPECT_THAT(line, StartsWith("{\"time\":\""));
  EXPECT_THAT(line, HasSubstr(R"(,"message":"[PANIC RECOVER] boom thread )"));
  // The first line end is also the last character, so exactly one line was written for the panic.
  EXPECT_EQ(line.find('\n'), line.size() - 1);

  // The recovery honours `pretty` as the other JSON answers do.
  res = send(served, "GET", "/throw-number?pretty");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Status, 500);
  EXPECT_EQ(res->Body, "{\n  \"code\": 500,\n  \"message\": \"Internal Server Error\"\n}\n");
  EXPECT_THAT(panics.ReadLine(std::chrono::steady_clock::now() + std::chrono::seconds(10)),
              HasSubstr("[PANIC RECOVER] exception of type int "));

  // The listener goes on.
  EXPECT_EQ(send(served, "GET", "/healthCheck")->Status, 204);
}

Request request(std::string method, std::string path) {
  return NewRequest(std::move(method), std::move(path));
}

// Calls ServeHTTP directly, without a server or a socket, so the trace shows the order of calls
// and nothing else.
TEST(RouterTest, MiddlewareWrapsInOrderAroundTheRoute) {
  Router router;
  std::vector<std::string> trace;
  router.Get("/x", [&](Context& c) {
    trace.push_back("handler");
    NoContent(c, 204);
  });
  // A second method on the same path, so that the Allow header below has more than one route to
  // list.
  router.Add("POST", "/x", [](Context& c) { NoContent(c, 201); });
  for (const char* name : {"first", "second"}) {
    // `name` is captured by value because the loop changes it, and `trace` by reference because
    // the test reads it. The route is already known on the way in, and the status is known after
    // next returns.
    router.Use([&trace, name](Context& c, const Handler& next) {
      trace.push_back(std::string(name) + " in, route " + std::string(c.RoutePath));
      next(c);
      trace.push_back(std::string(name) + " out, status " + std::to_string(c.Response.Status));
    });
  }
  Response res;
  router.ServeHTTP(request("GET", "/x"), res);
  EXPECT_THAT(trace, ElementsAre("first in, route /x", "second in, route /x", "handler",
                                 "second out, status 204", "first out, status 204"));

  trace.clear();
  // ServeHTTP writes into the response it is given, so it is cleared to keep the status and
  // headers of the previous call out of the next check.
  res = {};
  // The path has a route but not for DELETE: the middleware still runs and sees the route path,
  // the handler does not run, and Allow lists OPTIONS and the two registered methods.
  router.ServeHTTP(request("DELETE", "/x"), res);
  EXPECT_EQ(res.Status, 405);
  EXPECT_EQ(res.Headers.Get("Allow"), "OPTIONS, GET, POST");
  EXPECT_THAT(trace, ElementsAre("first in, route /x", "second in, route /x",
                                 "second out, status 405", "first out, status 405"));

  trace.clear();
  res = {};
  router.ServeHTTP(request("GET", "/y"), res);
  EXPECT_EQ(res.Status, 404);
  // Without a matching route the route path is empty, so nothing follows the trailing space.
  // Middleware still runs for a 404.
  EXPECT_EQ(trace.front(), "first in, route ");
}

// This router has no recovery middleware, so the exception gets as far as ServeHTTP. It must not
// leave it: the caller gets a 500 with an empty body, and the route, which would give 204, never
// runs.
TEST(RouterTest, ExceptionOutsideRecoveryGetsBare500) {
  Router router;
  router.Get("/x", [](Context& c) { NoContent(c, 204); });
  router.Use([](Context&, const Handler&) { throw std::runtime_error("in middleware"); });
  Response res;
  router.ServeHTTP(request("GET", "/x"), res);
  EXPECT_EQ(res.Status, 500);
  EXPECT_EQ(res.Body, "");
}

TEST(RequestMetricsTest, LabelSetsAreCappedAndValuesMadeSafe) {
  prometheus::Registry registry;
  Router router;
  router.Get("/known", [](Context& c) { NoContent(c, 204); });
  // At most four label sets get series of their own in this private registry; a later new set is
  // counted under "other".
  router.Use(NewRequestMetrics("capped", registry, 4));
  Served served(router);

  // /a, /b, /c and /known take the four places. /d and /e are new and go to "other", while the
  // repeats of /a still find their own series, which ends at 3.
  for (const char* path : {"/a", "/b", "/c", "/a", "/known", "/d", "/e", "/a"}) {
    ASSERT_TRUE(send(served, "GET", path));
  }
  // The host is part of the label set, so a known route under a new host is a new set and becomes
  // the third count in "other". The client controls both the path and the Host header, hence the
  // cap.
  ASSERT_TRUE(send(served, "GET", "/known", {{"Host", "h1"}}));
  const std::string host = served.Host();
  expectCounts(registry, "capped_requests_total",
               {
                   {requestLabels("404", "GET", host, "/a"), 3},
                   {requestLabels("404", "GET", host, "/b"), 1},
                   {requestLabels("404", "GET", host, "/c"), 1},
                   {requestLabels("204", "GET", host, "/known"), 1},
                   {requestLabels("404", "GET", host, "/d"), 0},
                   {requestLabels("204", "GET", "h1", "/known"), 0},
                   // The fifth and later new sets, whatever their values.
                   {requestLabels("other", "other", "other", "other"), 3},
               });

  // A long path with bytes that are not UTF-8 becomes a cut, valid label value.
  prometheus::Registry other;
  Router plain;
  plain.Use(NewRequestMetrics("safe", other));
  Served safe(plain);
  ASSERT_TRUE(send(safe, "GET", "/%FF%00" + std::string(400, 'x')));
  // The bytes FF and 00 each become the three-byte replacement character. With the slash that
  // makes 7 bytes, so 249 of the 400 x's fit into a value of 256 bytes.
  const std::string want = "/\xEF\xBF\xBD\xEF\xBF\xBD" + std::string(256 - 7, 'x');
  EXPECT_EQ(
      sample(other, "safe_requests_total", requestLabels("404", "GET", safe.Host(), want)).value,
      1);
}

TEST(RequestMetricsTest, ApproximateRequestSize) {
  Request req = request("POST", "/ping");
  req.Headers = {
      {"Host", "proxy:8080"}, {"X-Trace", "a"}, {"Content-Length", "12"}, {"x-trace", "bc"}};
  // The parts add up to 65. The two spellings of X-Trace are one field, so the name counts once;
  // the Host field counts by its value without its name; and the body counts by its declared
  // length, although the request carries none.
  const size_t want = 5 + 4 + 8    // path, method, protocol
                      + 7 + 1 + 2  // one "X-Trace" name, its two values
                      + 14 + 2     // "Content-Length" and its value
                      + 10         // the host
                      + 12;        // the declared body
  EXPECT_EQ(detail::ApproximateRequestSize(req), want);

  // Without headers just the path, the method and the eight characters of the protocol remain: 12.
  Request bare = request("GET", "/");
  EXPECT_EQ(detail::ApproximateRequestSize(bare), 1u + 3 + 8);
}

// A self-signed certificate and key for 127.0.0.1 in a fresh folder, plus an unrelated key.
class TLSFiles {
 public:
  // Builds the certificate in memory and writes the files the TLS tests name by path. The key pair
  // is new on each run, so no key has to be kept with the tests.
  TLSFiles() {
    char pattern[] = "/tmp/httprouter_test.XXXXXX";
    // mkdtemp writes the final name into its argument, so the pattern must be a writable array and
    // not a literal.
    dir = ::mkdtemp(pattern);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The version field counts from zero, so 2 means X.509 version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago until an hour from now, so a small clock difference does not matter.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name, which with a signature by its own key makes the
    // certificate self-signed.
    X509_set_issuer_name(cert, name);
    // The signature covers the fields set above, so signing has to come after them; a later change
    // would make it invalid.
    X509_sign(cert, key, EVP_sha256());
    // A well-formed key that does not belong to the certificate. It tests the mismatch, not the
    // parsing.
    EVP_PKEY* other = EVP_EC_gen("P-256");

    write(Cert(), [&](FILE* f) { PEM_write_X509(f, cert); });
    write(Key(),
          [&](FILE* f) { PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr); });
    write(OtherKey(),
          [&](FILE* f) { PEM_write_PrivateKey(f, other, nullptr, nullptr, 0, nullptr, nullptr); });
    write(Garbage(), [](FILE* f) { std::fputs("not a certificate\n", f); });
    X509_free(cert);
    EVP_PKEY_free(key);
    EVP_PKEY_free(other);
  }
  ~TLSFiles() { std::filesystem::remove_all(dir); }
  std::string Cert() const { return dir + "/cert.pem"; }
  std::string Key() const { return dir + "/key.pem"; }
  std::string OtherKey() const { return dir + "/other.pem"; }
  std::string Garbage() const { return dir + "/garbage.pem"; }

 private:
  template <typename F>
  static void write(const std::string& path, F body) {
    FILE* f = std::fopen(path.c_str(), "w");
    // Leaves this function alone, not the constructor that called it: the test is marked as
    // failed, and the body is not run with a null file.
    ASSERT_NE(f, nullptr);
    body(f);
    std::fclose(f);
  }
  std::string dir;
};

TEST(HTTPServerTest, ListenFailures) {
  Router router;
  // Holds its port for the whole test without ever serving, which is what makes the "port taken"
  // cases fail.
  auto taken = Server::Listen(router, "127.0.0.1:0");
  ASSERT_TRUE(taken.ok()) << taken.status().message();
  const std::string takenAddress = "127.0.0.1:" + std::to_string((*taken)->Port());
  TLSFiles files;

  struct Case {
    const char* name;
    std::string address, cert, key;
    bool tls;
    std::string want;  // the whole error, or its start when it ends with "..."
  };
  const Case cases[] = {
      {"port taken", takenAddress, "", "", false,
       "listen tcp " + takenAddress + ": bind: Address already in use"},
      {"port taken, TLS", takenAddress, files.Cert(), files.Key(), true,
       "listen tcp " + takenAddress + ": bind: Address already in use"},
      {"no port", "127.0.0.1", "", "", false, "listen tcp 127.0.0.1: missing port in address"},
      {"port out of range", "127.0.0.1:65536", "", "", false,
       "listen tcp 127.0.0.1:65536: invalid port"},
      {"port not a number", "127.0.0.1:http", "", "", false,
       "listen tcp 127.0.0.1:http: invalid port"},
      {"address not local", "192.0.2.1:0", "", "", false,
       "listen tcp 192.0.2.1:0: bind: Cannot assign requested address"},
      {"missing key file", "127.0.0.1:0", files.Cert(), "/nonexistent/key.pem", true,
       "open /nonexistent/key.pem: No such file or directory"},
      {"missing certificate file", "127.0.0.1:0", "/nonexistent/cert.pem", files.Key(), true,
       "open /nonexistent/cert.pem: No such file or directory"},
      {"not a certificate", "127.0.0.1:0", files.Garbage(), files.Key(), true,
       "tls: failed to load certificate " + files.Garbage() + ": ..."},
      {"key of another certificate", "127.0.0.1:0", files.Cert(), files.OtherKey(), true,
       "tls: failed to load private key " + files.OtherKey() + ": ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = c.tls ? Server::ListenTLS(router, c.address, c.cert, c.key)
                        : Server::Listen(router, c.address);
    ASSERT_FALSE(server.ok());
    const std::string got = server.status().message();
    // Past this prefix comes the TLS library's own reason, whose wording is not compared. The text
    // must be longer than the prefix, so a missing reason is still noticed.
    if (c.want.ends_with("...")) {
      EXPECT_THAT(got, StartsWith(c.want.substr(0, c.want.size() - 3))) << got;
      EXPECT_GT(got.size(), c.want.size() - 3);
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Standard output redirected into a pipe for the life of the object.
class StdoutCapture {
 public:
  StdoutCapture() {
    // Text already buffered belongs to the real standard output and must go there before the
    // descriptor is switched.
    std::fflush(stdout);
    saved = ::dup(STDOUT_FILENO);
    ::dup2(pipe.WriteEnd(), STDOUT_FILENO);
    // Standard output is now itself a write end of the pipe, so the original descriptor is no
    // longer needed.
    pipe.CloseWriteEnd();
  }
  ~StdoutCapture() { Restore(); }
  std::string ReadLine() {
    return pipe.ReadLine(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  }
  // Flushes while standard output is still the pipe, so captured text does not turn up on the
  // terminal later, then puts the saved descriptor back. Resetting `saved` makes a second call,
  // such as the destructor's, do nothing.
  void Restore() {
    if (saved >= 0) {
      std::fflush(stdout);
      ::dup2(saved, STDOUT_FILENO);
      ::close(saved);
      saved = -1;
    }
  }

 private:
  // The destructor's body restores standard output before this member is destroyed, so nothing
  // writes to a pipe without a reader.
  Pipe pipe;
  int saved = -1;
};

TEST(HTTPServerTest, ServesPlainAndTLSAndPrintsStartLine) {
  Pipe panics;
  auto router = NewProbeRouter(kOuterSubsystem, kNodeID, false, panics.WriteEnd());
  TLSFiles files;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    auto listening = tls ? Server::ListenTLS(*router, "127.0.0.1:0", files.Cert(), files.Key())
                         : Server::Listen(*router, "127.0.0.1:0");
    ASSERT_TRUE(listening.ok()) << listening.status().message();
    // The first dereference opens the Result, the second the unique_ptr in it; `listening` still
    // owns the server.
    Server& server = **listening;
    EXPECT_EQ(server.Address(), "127.0.0.1:" + std::to_string(server.Port()));

    Status result;
    std::string line;
    // Declared outside the block below so that the thread keeps serving after the capture ends.
    // Output of the checks that follow then goes to the real standard output.
    std::thread serving;
    {
      StdoutCapture capture;
      serving = std::thread([&] { result = server.Serve(); });
      // Waiting for the line before the block ends is needed: the redirection is process-wide, and
      // ending it early would let the line escape.
      line = capture.ReadLine();
    }
    EXPECT_EQ(line, std::string("\u21e8 ") + (tls ? "https" : "http") + " server started on " +
                        server.Address() + "\n");

    testing::FetchOptions options;
    options.Port = server.Port();
    options.Target = "/healthCheck";
    options.TLS = tls;
    auto res = testing::Fetch(options);
    ASSERT_TRUE(res.ok()) << res.status().message();
    EXPECT_EQ(res->Status, 204);

    server.Stop();
    serving.join();
    EXPECT_TRUE(result.ok()) << result.message();
  }
}

TEST(HTTPServerTest, StopBeforeServe) {
  Router router;
  // The stop comes before Serve has begun and has to be remembered. Serve must then return at once
  // with success; if the stop were lost, it would run on this thread and the test would hang.
  auto server = Server::Listen(router, "127.0.0.1:0");
  ASSERT_TRUE(server.ok());
  (*server)->Stop();
  StdoutCapture capture;  // keeps the start line out of the test's output
  EXPECT_TRUE((*server)->Serve().ok());
}

TEST(HTTPServerTest, EmptyHostListensOnEveryAddress) {
  Router router;
  router.Get("/x", [](Context& c) { NoContent(c, 204); });
  auto listening = Server::Listen(router, ":0");
  ASSERT_TRUE(listening.ok()) << listening.status().message();
  Server& server = **listening;
  // How "every address" is written is left open, so the text just has to be non-empty; the fetch
  // below proves that loopback is covered.
  EXPECT_THAT(server.Address(), Not(IsEmpty()));
  std::thread serving([&] { (void)server.Serve(); });
  testing::FetchOptions options;
  options.Port = server.Port();
  options.Target = "/x";
  auto res = testing::Fetch(options);
  // Stopped and joined before the fatal check, because an early return would destroy a thread that
  // is still joinable, which ends the process.
  server.Stop();
  serving.join();
  ASSERT_TRUE(res.ok()) << res.status().message();
  EXPECT_EQ(res->Status, 204);
}

// Idle connections fill the cap: the next one is closed at once, and a place that frees up is
// taken again. Pipelined requests are answered in order, each refusal with its status.
TEST(HTTPServerTest, ConnectionCapAndProtocolBounds) {
  Pipe panics;
  auto router = NewProbeRouter(kInnerSubsystem, kNodeID, false, panics.WriteEnd());
  auto listening = Server::Listen(*router, "127.0.0.1:0");
  ASSERT_TRUE(listening.ok()) << listening.status().message();
  Server& server = **listening;
  // Set before the serving thread starts, so no connection is accepted under the default cap.
  server.SetMaxConnectionsForTest(3);
  std::thread serving([&] { (void)server.Serve(false); });
  const auto ms = std::chrono::milliseconds(10000);
  // Asks the server to close after the answer, which is how Exchange learns that everything has
  // come.
  const std::string health = "GET /healthCheck HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  // A health check whose header has `n` more fields "x-<i>", each with `valueSize` bytes.
  const auto withFields = [](size_t n, size_t valueSize) {
    std::string out = "GET /healthCheck HTTP/1.1\r\nHost: a\r\nConnection: close\r\n";
    // The names differ by number, so each one is a field of its own and none repeats.
    for (size_t i = 0; i < n; ++i) {
      out += "x-" + std::to_string(i) + ": " + std::string(valueSize, 'v') + "\r\n";
    }
    return out + "\r\n";
  };
  // Fields whose bytes fit the bound, but not with kHeaderFieldOverhead each.
  const size_t valueSize = kMaxHeaderBytes / 200 - kHeaderFieldOverhead / 2;

  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> statuses;
  };
  // Host and Connection are two fields already, so n = kMaxHeaderFields - 2 lands exactly on the
  // count bound. The 200 long values total about 100 overheads less than kMaxHeaderBytes; adding
  // one overhead per field puts them about 100 past it. The chunk size 100001 is hexadecimal for
  // 1,048,577 and has to agree with the kMaxBodyBytes + 1 bytes sent after it. The declared body
  // is refused although just three bytes of it arrive.
  const Case cases[] = {
      {"pipelined, answered in order",
       "GET /healthCheck HTTP/1.1\r\nHost: a\r\n\r\nGET /ping HTTP/1.1\r\nHost: a\r\n\r\n"
       "GET /nothing HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       {204, 400, 404}},
      {"header block past the bound",
       "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n",
       {431}},
      {"as many fields as the bound takes", withFields(kMaxHeaderFields - 2, 0), {204}},
      {"one field past the count", withFields(kMaxHeaderFields - 1, 0), {431}},
      {"fields within the bytes, past them with their overhead", withFields(200, valueSize), {431}},
      {"declared body past the bound",
       "POST /ping HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(kMaxBodyBytes + 1) +
           "\r\n\r\nabc",
       {413}},
      {"chunked body past the bound",
       "POST /ping HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" +
           std::string(kMaxBodyBytes + 1, 'b') + "\r\n0\r\n\r\n",
       {413}},
      {"body within the bound, then the next request",
       "POST /ping HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc" + health,
       {405, 204}},
      {"negative length", "POST /ping HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", {400}},
      {"not HTTP", "\x16\x03\x01 hello\r\n\r\n", {400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = testing::Exchange(server.Port(), c.bytes, ms);
    ASSERT_TRUE(got.ok()) << got.status().message();
    // Holds for the refusals too: after one, the server does not go on reading requests from that
    // connection.
    EXPECT_TRUE(got->Closed);
    std::vector<int> statuses;
    for (const auto& res : testing::ParseResponses(got->Bytes)) {
      statuses.push_back(res.Status);
    }
    EXPECT_EQ(statuses, c.statuses) << got->Bytes.substr(0, 200);
  }

  // Three idle connections hold every place. A connection of a case above holds one until the
  // listener has seen its client close it (a refusal drains what its client still sends), so
  // one of the three may come first and be closed at once: it is replaced, until the three are
  // held, which the listener shows by refusing a fourth, accepted and closed without an answer.
  const auto connectIdle = [&server] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server.Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? fd : -1;
  };
  // The listener has closed `fd`: its end of the stream, or a reset, has come.
  const auto closedByServer = [](int fd) {
    // Does not wait. The poll comes first because recv on a quiet open connection also gives -1,
    // which would look like a reset. MSG_PEEK leaves any byte in place, so looking changes
    // nothing.
    pollfd p{fd, POLLIN, 0};
    char byte;
    return ::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  };
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(connectIdle());
    ASSERT_GE(idle.back(), 0) << std::strerror(errno);
  }
  Result<testing::Exchanged> refused = Status::Error("not tried");
  int replaced = 0;
  bool held = false;
  // Connections of the cases above leave their places at times the test cannot see, so it tries
  // for up to 200 rounds, with a short pause after each that did not succeed.
  for (int i = 0; i < 200 && !held; ++i) {
    refused = testing::Exchange(server.Port(), health, ms);
    ASSERT_TRUE(refused.ok());
    // No answer means that the cap was full when the fourth connection came, but not yet by whom.
    held = refused->Bytes.empty();
    // If one of the three was closed, an older connection had its place, and the refusal proves
    // nothing: the idle one is replaced and the round does not count. The reference lets the new
    // descriptor take the old one's position.
    for (int& fd : idle) {
      if (closedByServer(fd)) {
        ::close(fd);
        fd = connectIdle();
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ++replaced;
        held = false;
      }
    }
    if (!held) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ASSERT_TRUE(held) << "the three idle connections hold every place (" << replaced
                    << " of them replaced); the fourth got " << refused->Bytes.substr(0, 200);
  EXPECT_TRUE(refused->Closed);
  EXPECT_EQ(refused->Bytes, "");
  ::close(idle.back());
  idle.pop_back();
  std::vector<int> statuses;
  // The listener notices the closed connection a little later, and until then refuses with no
  // bytes, which leaves `statuses` empty and leads to another try.
  for (int i = 0; i < 100 && statuses.empty(); ++i) {
    auto got = testing::Exchange(server.Port(), health, ms);
    ASSERT_TRUE(got.ok());
    for (const auto& res : testing::ParseResponses(got->Bytes)) {
      statuses.push_back(res.Status);
    }
  }
  EXPECT_EQ(statuses, std::vector<int>{204}) << "a freed place is taken again";
  for (int fd : idle) {
    ::close(fd);
  }
  server.Stop();
  serving.join();
}

// An accept error of the waiting connection, or one that may pass, leaves the listener serving;
// only an error that says the listening socket is unusable ends Serve, with that error.
TEST(HTTPServerTest, OnlyABrokenListeningSocketEndsServing) {
  Router router;
  router.Get("/x", [](Context& c) { NoContent(c, 204); });
  auto listening = Server::Listen(router, "127.0.0.1:0");
  ASSERT_TRUE(listening.ok()) << listening.status().message();
  Server& server = **listening;
  Status result;
  std::thread serving([&] { result = server.Serve(false); });
  testing::FetchOptions options;
  options.Port = server.Port();
  options.Target = "/x";
  // ECONNABORTED and EPROTO never reach the listener: Asio accepts again on its own.
  const std::vector<int> passing = {ENETDOWN, EHOSTUNREACH, ETIMEDOUT, EMFILE, ENFILE,
                                    ENOBUFS,  ENOMEM,       EPERM,     EIO,    ENOTSUP};
  for (int error : passing) {
    SCOPED_TRACE(std::strerror(error));
    {
      std::lock_guard<std::mutex> hold(injectedLock);
      // Two failures in a row, so surviving the first is not enough. The system's accept runs once
      // both are used up, so an answer also proves that none is left for the next round.
      injectedErrors = {error, error};
    }
    auto res = testing::Fetch(options);
    // Not an ASSERT, because the thread has to be stopped and joined before the test returns.
    if (!res.ok()) {
      ADD_FAILURE() << res.status().message();
      server.Stop();
      serving.join();
      return;
    }
    EXPECT_EQ(res->Status, 204);
  }
  {
    std::lock_guard<std::mutex> hold(injectedLock);
    injectedErrors = {EBADF};
  }
  // The listener fails instead of taking this connection, so the client would otherwise wait for
  // its full default time.
  options.Timeout = std::chrono::milliseconds(200);
  (void)testing::Fetch(options);  // wakes the listener, which then fails; no answer comes
  // There is no Stop here: the thread ends because Serve gives up by itself. The join also makes
  // `result` ready to read.
  serving.join();
  EXPECT_THAT(result.message(), HasSubstr("accept tcp: Bad file descriptor"));
  std::lock_guard<std::mutex> hold(injectedLock);
  // The error was used, so it cannot hit a server of a later test.
  EXPECT_THAT(injectedErrors, IsEmpty());
}

// The lines a logger writes, kept for the test to read. Thread-safe.
class LogLines final : public logger::Sink {
 public:
  Status Write(std::string_view entry) override {
    std::lock_guard<std::mutex> hold(shared->lock);
    // Copies the text, since the view may point into a buffer that the logger reuses after the
    // call.
    shared->lines.emplace_back(entry);
    return OkStatus();
  }
  // Kept apart from the sink because the logger takes ownership of the sink; the test holds a
  // second pointer and can read the lines at any time.
  struct Shared {
    std::mutex lock;
    std::vector<std::string> lines;  // guarded by lock
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

// An answer Beast cannot encode (a field value over 65,533 bytes) throws inside the transport's
// own work, whether the reply comes at once or from another thread: that connection alone
// closes, with one Error line, and the listener goes on.
TEST(HTTPServerTest, AnExceptionInTheTransportClosesOnlyItsConnection) {
  // Threads that reply for /later. They are joined at the end of the test, since destroying a
  // joinable thread would end the process.
  std::vector<std::thread> repliers;
  AsyncHandler handler = [&repliers](Request req, Reply reply) {
    Response res;
    if (req.Path == "/fine") {
      res.Status = 204;
      reply(std::move(res));
      return;
    }
    // Above the 65,533 bytes that a field value may have, so encoding fails in the server after
    // the handler has done its part.
    res.Headers.Add("X-Huge", std::string(70000, 'h'));
    if (req.Path == "/later") {
      // The thread gets copies of the reply and the response because the handler returns before it
      // runs. The lambda is mutable so that its copy of the response can be moved out.
      repliers.emplace_back([reply, res]() mutable { reply(std::move(res)); });
    } else {
      reply(std::move(res));
    }
  };
  TLSFiles files;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    auto sink = std::make_unique<LogLines>();
    // Taken before the sink is moved away; afterwards `sink` is null.
    auto lines = sink->shared;
    std::vector<std::unique_ptr<logger::Sink>> sinks;
    sinks.push_back(std::move(sink));
    auto log = std::make_shared<logger::Logger>(0, std::move(sinks));
    auto listening = tls ? Server::ListenTLS(handler, "127.0.0.1:0", files.Cert(), files.Key(), log)
                         : Server::Listen(handler, "127.0.0.1:0", log);
    ASSERT_TRUE(listening.ok()) << listening.status().message();
    Server& server = **listening;
    Status result;
    std::thread serving([&] { result = server.Serve(false); });
    const auto ms = std::chrono::milliseconds(10000);
    for (const char* path : {"/now", "/later"}) {
      SCOPED_TRACE(path);
      // The request does not ask for the connection to be closed, so a close without any bytes can
      // be put down to the exception.
      auto got = testing::Exchange(
          server.Port(), std::string("GET ") + path + " HTTP/1.1\r\nHost: a\r\n\r\n", ms, tls);
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_TRUE(got->Closed);
      EXPECT_EQ(got->Bytes, "");
      // Asked after each failure, not once at the end, so it is clear which kind of reply would
      // have stopped the listener.
      auto fine = testing::Exchange(
          server.Port(), "GET /fine HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", ms, tls);
      ASSERT_TRUE(fine.ok()) << fine.status().message();
      const auto answers = testing::ParseResponses(fine->Bytes);
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0].Status, 204) << "the listener goes on";
    }
    server.Stop();
    serving.join();
    EXPECT_TRUE(result.ok()) << result.message();
    std::lock_guard<std::mutex> hold(lines->lock);
    // One line for /now and one for /later. The two good requests add none, and a second report of
    // the same exception would be noticed.
    ASSERT_EQ(lines->lines.size(), 2u);
    for (const std::string& line : lines->lines) {
      EXPECT_THAT(line, HasSubstr("\"level\":\"[ERROR]\""));
      EXPECT_THAT(line, HasSubstr(server.Address() +
                                  ": connection closed after an exception: field value too large"));
    }
  }
  for (std::thread& t : repliers) {
    t.join();
  }
}

// Sets whose series would take a scrape past the text bound count under "other"; those admitted
// before keep their own counts.
TEST(RequestMetricsTest, LabelSetsAreBoundedByTheirText) {
  prometheus::Registry registry;
  Router router;
  // Room for two sets of short values, not for a third.
  router.Use(NewRequestMetrics("text", registry, 1000, 15000));
  Served served(router);
  const std::string host = served.Host();
  // /a and /b are admitted. /c and /d would pass the text bound and make the 2 under "other",
  // while the second /a still reaches its own series. The count limit of 1000 is far off, so the
  // bound of 15000 is what decides. A change to the metric names, labels or buckets changes the
  // text that a set needs and may call for another number.
  for (const char* path : {"/a", "/b", "/c", "/a", "/d"}) {
    ASSERT_TRUE(send(served, "GET", path));
  }
  expectCounts(registry, "text_requests_total",
               {
                   {requestLabels("404", "GET", host, "/a"), 2},
                   {requestLabels("404", "GET", host, "/b"), 1},
                   {requestLabels("404", "GET", host, "/c"), 0},
                   {requestLabels("other", "other", "other", "other"), 2},
               });
}

}  // namespace
}  // namespace dmzproxy::httprouter
