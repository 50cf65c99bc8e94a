/*
 * Checks the gRPC call counters, the text a scrape answers with, and the limits that keep label
 * values and label sets bounded. The counter and scrape tests read the process-wide registry,
 * which keeps its values from test to test, so growing counts are read before and after a step and
 * the difference is checked. seriesValue takes those readings by exact label match and tells a
 * missing series from one at zero, while valueOrZero treats both alike. The label tests make their
 * own LabelSetLimit objects, with byte costs worked out by hand.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include "pkg/metrics/exposition.h"
#include "pkg/metrics/grpcServerMetrics.h"
#include "pkg/metrics/labelLimit.h"

namespace dmzproxy::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The value of the series of `family` with exactly `labels`, or -1 when there is no such series.
double seriesValue(const std::string& family, const prometheus::Labels& labels) {
  for (const auto& f : ProcessRegistry().Collect()) {
    if (f.name != family) {
      continue;
    }
    for (const auto& m : f.metric) {
      prometheus::Labels got;
      for (const auto& l : m.label) {
        got.emplace(l.name, l.value);
      }
      // Labels is a sorted map, so the order of labels in the metric does not matter, but the set
      // must match in full: asking for grpc_server_handled_total without grpc_code finds nothing
      // and gives -1.
      if (got == labels) {
        return f.type == prometheus::MetricType::Gauge ? m.gauge.value : m.counter.value;
      }
    }
  }
  return -1;
}

// As seriesValue, with 0 for a series that does not exist yet.
double valueOrZero(const std::string& family, const prometheus::Labels& labels) {
  // A missing series reads as -1, so max(0.0, -1) gives 0 and the first increment still shows as a
  // difference of 1.
  return std::max(0.0, seriesValue(family, labels));
}

prometheus::Labels callLabels(std::string type, std::string service, std::string method) {
  return {{"grpc_type", std::move(type)},
          {"grpc_service", std::move(service)},
          {"grpc_method", std::move(method)}};
}

// Reads the four families for one method before and after a step; the test checks the change.
struct CallCounts {
  // Read fills these by position, so their order must stay the same as in its return list: a swap
  // would compile and compare the wrong families.
  double started, received, handled, sent;
  static CallCounts Read(const prometheus::Labels& labels, const std::string& code) {
    auto handledLabels = labels;
    // The code goes into a copy, since the other three families have no such label and an extra
    // one would make their lookups miss.
    handledLabels.emplace("grpc_code", code);
    return {valueOrZero("grpc_server_started_total", labels),
            valueOrZero("grpc_server_msg_received_total", labels),
            valueOrZero("grpc_server_handled_total", handledLabels),
            valueOrZero("grpc_server_msg_sent_total", labels)};
  }
};

TEST(GRPCServerMetricsTest, UnaryCallCountsEachStage) {
  auto& m = GRPCServerMetrics::Get();
  const std::string path = "/dmz_proxy.DmzProxyOuter/HealthCheck";
  const auto labels = callLabels("unary", "dmz_proxy.DmzProxyOuter", "HealthCheck");
  const CallCounts before = CallCounts::Read(labels, "OK");
  m.Started(GRPCType::Unary, path);
  m.MsgReceived(GRPCType::Unary, path);
  m.Handled(GRPCType::Unary, path, grpc::StatusCode::OK);
  m.MsgSent(GRPCType::Unary, path);

  const CallCounts after = CallCounts::Read(labels, "OK");
  EXPECT_EQ(after.started - before.started, 1);
  EXPECT_EQ(after.received - before.received, 1);
  EXPECT_EQ(after.handled - before.handled, 1);
  EXPECT_EQ(after.sent - before.sent, 1);
}

TEST(GRPCServerMetricsTest, FailedUnaryCallSendsNothing) {
  auto& m = GRPCServerMetrics::Get();
  const std::string path = "/sfu.Sfu/StartEvent";
  const auto labels = callLabels("unary", "sfu.Sfu", "StartEvent");
  const CallCounts before = CallCounts::Read(labels, "Unavailable");
  m.Started(GRPCType::Unary, path);
  m.MsgReceived(GRPCType::Unary, path);
  m.Handled(GRPCType::Unary, path, grpc::StatusCode::UNAVAILABLE);

  const CallCounts after = CallCounts::Read(labels, "Unavailable");
  EXPECT_EQ(after.started - before.started, 1);
  EXPECT_EQ(after.received - before.received, 1);
  EXPECT_EQ(after.handled - before.handled, 1);
  // The failed call must not even create the sent series at zero, hence seriesValue rather than
  // valueOrZero. This holds as long as no other test in the process sends for this method.
  EXPECT_EQ(seriesValue("grpc_server_msg_sent_total", labels), -1) << "no series before a send";
}

TEST(GRPCServerMetricsTest, LabelsFromPathAndType) {
  struct Case {
    GRPCType type;
    std::string path;
    std::string wantType, wantService, wantMethod;
  };
  // The path splits at the first slash after an optional leading one, so /a.B/C/D gives service
  // a.B and method C/D. A path without both parts gives unknown for both labels.
  const Case cases[] = {
      {GRPCType::ServerStream, "/signalling.Signalling/Subscribe", "server_stream",
       "signalling.Signalling", "Subscribe"},
      {GRPCType::ClientStream, "/a.B/Upload", "client_stream", "a.B", "Upload"},
      {GRPCType::BidiStream, "/a.B/Chat", "bidi_stream", "a.B", "Chat"},
      {GRPCType::Unary, "no.leading.Slash/M", "unary", "no.leading.Slash", "M"},
      {GRPCType::Unary, "/a.B/C/D", "unary", "a.B", "C/D"},
      {GRPCType::Unary, "/NoMethod", "unary", "unknown", "unknown"},
      {GRPCType::ServerStream, "", "server_stream", "unknown", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto labels = callLabels(c.wantType, c.wantService, c.wantMethod);
    const double before = valueOrZero("grpc_server_started_total", labels);
    // Started twice: the first call may create the series and the second must find the same one,
    // so the count rises by 2.
    GRPCServerMetrics::Get().Started(c.type, c.path);
    GRPCServerMetrics::Get().Started(c.type, c.path);
    EXPECT_EQ(seriesValue("grpc_server_started_total", labels), before + 2);
  }
}

// A status number without a name is still counted, under a label that carries the number: 42
// becomes Code(42).
TEST(GRPCServerMetricsTest, HandledCodeOutsideTheTable) {
  const std::string path = "/odd.Service/Code";
  auto labels = callLabels("unary", "odd.Service", "Code");
  labels.emplace("grpc_code", "Code(42)");
  const double before = valueOrZero("grpc_server_handled_total", labels);
  GRPCServerMetrics::Get().Handled(GRPCType::Unary, path, static_cast<grpc::StatusCode>(42));
  EXPECT_EQ(seriesValue("grpc_server_handled_total", labels), before + 1);
}

TEST(CodeNameTest, EveryCode) {
  // The position in the list is the numeric code: OK is 0 and Unauthenticated is 16, so an entry
  // moved or left out shifts the names after it. 17 and -1 lie just outside the table and show
  // their number.
  const std::vector<std::string> want = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(CodeName(static_cast<grpc::StatusCode>(i)), want[i]);
  }
  EXPECT_EQ(CodeName(grpc::StatusCode::UNAUTHENTICATED), "Unauthenticated");
  EXPECT_EQ(CodeName(static_cast<grpc::StatusCode>(17)), "Code(17)");
  EXPECT_EQ(CodeName(static_cast<grpc::StatusCode>(-1)), "Code(-1)");
}

TEST(ScrapeTest, TextHoldsScrapeAndProcessFamilies) {
  RegisterScrapeFamilies();
  const double before = seriesValue("promhttp_metric_handler_requests_total", {{"code", "200"}});
  // A registered series that has not been counted yet reads 0, a missing one -1, so this fails
  // when registration did not create the series.
  ASSERT_GE(before, 0) << "code 200 present before any scrape";
  EXPECT_EQ(seriesValue("promhttp_metric_handler_requests_total", {{"code", "500"}}), 0);
  EXPECT_EQ(seriesValue("promhttp_metric_handler_requests_total", {{"code", "503"}}), 0);

  ScrapeAnswer a = Scrape();
  ASSERT_EQ(a.Status, 200) << a.Body;
  EXPECT_EQ(a.ContentType, kTextContentType);
  // The text is built before the scrape is counted: with 3 scrapes done the body says 3, and the
  // registry says 4 once Scrape has returned. The in-flight gauge goes the other way, 1 in the
  // body and 0 afterwards.
  EXPECT_THAT(a.Body, HasSubstr("promhttp_metric_handler_requests_total{code=\"200\"} " +
                                std::to_string(static_cast<int>(before)) + "\n"));
  EXPECT_THAT(a.Body, HasSubstr("promhttp_metric_handler_requests_total{code=\"500\"} 0\n"));
  EXPECT_THAT(a.Body, HasSubstr("promhttp_metric_handler_requests_total{code=\"503\"} 0\n"));
  EXPECT_THAT(a.Body, HasSubstr("promhttp_metric_handler_requests_in_flight 1\n"))
      << "the scrape being served counts itself";
  EXPECT_EQ(seriesValue("promhttp_metric_handler_requests_total", {{"code", "200"}}), before + 1);
  EXPECT_EQ(seriesValue("promhttp_metric_handler_requests_in_flight", {}), 0);

  for (const char* family : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                             "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                             "process_start_time_seconds"}) {
    SCOPED_TRACE(family);
    EXPECT_THAT(a.Body, HasSubstr(std::string("# TYPE ") + family));
    // The newline before and the blank after the name pick the sample line, not the HELP and TYPE
    // lines. The match starts at the newline, so the number begins one byte plus the name plus one
    // byte later, the at + 2 + strlen below.
    const size_t at = a.Body.find(std::string("\n") + family + " ");
    ASSERT_NE(at, std::string::npos);
    const double value = std::stod(a.Body.substr(at + 2 + std::strlen(family)));
    // A process that has just started may have used too little CPU time to show, so zero is
    // accepted there.
    if (std::string(family) != "process_cpu_seconds_total") {
      EXPECT_GT(value, 0);
    }
  }
}

TEST(ScrapeTest, FamiliesSortedByName) {
  GRPCServerMetrics::Get();  // registers the gRPC families
  ScrapeAnswer a = Scrape();
  ASSERT_EQ(a.Status, 200);
  std::vector<std::string> names;
  for (size_t at = a.Body.find("# TYPE "); at != std::string::npos;
       at = a.Body.find("# TYPE ", at + 1)) {
    names.push_back(a.Body.substr(at + 7, a.Body.find(' ', at + 7) - at - 7));
  }
  // An empty list also counts as sorted; the check for a leading HELP line makes sure there is
  // text.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_THAT(a.Body, StartsWith("# HELP "));
}

TEST(LabelLimitTest, SafeValues) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string value;
    size_t limit;
    std::string want;
  };
  // Limits count bytes after replacement. An invalid byte becomes the three bytes of U+FFFD, so
  // ab\xFF grows to 5 bytes and a limit of 4 drops the whole replacement. Likewise \xC3\xA9 fills
  // bytes 3 and 4 of its text, and a limit of 3 leaves ab.
  const Case cases[] = {
      {"plain", "/ping", 256, "/ping"},
      {"valid multi-byte kept", "caf\xC3\xA9", 256, "caf\xC3\xA9"},
      {"invalid bytes replaced",
       "a\xFF\xFE"
       "b",
       256, "a" + fffd + fffd + "b"},
      {"NUL replaced", std::string("a\0b", 3), 256, "a" + fffd + "b"},
      {"cut sequence replaced", "a\xE2\x82", 256, "a" + fffd + fffd},
      {"overlong form replaced", "\xC0\xAF", 256, fffd + fffd},
      {"cut at the limit", std::string(300, 'x'), 256, std::string(256, 'x')},
      {"never inside a character", "ab\xC3\xA9", 3, "ab"},
      {"never inside a replacement", "ab\xFF", 4, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SafeLabelValue(c.value, c.limit), c.want);
  }
}

TEST(LabelLimitTest, SetsPastTheLimitShareTheOverflowSet) {
  LabelSetLimit limit(2);
  const prometheus::Labels a = {{"host", "a"}, {"url", "/x"}};
  const prometheus::Labels b = {{"host", "b"}, {"url", "/x"}};
  const prometheus::Labels c = {{"host", "c"}, {"url", "/x"}};
  const prometheus::Labels other = {{"host", "other"}, {"url", "other"}};
  EXPECT_EQ(limit.Admit(a), a);
  EXPECT_EQ(limit.Admit(b), b);
  // c would be the third set, so it gets the overflow set: the same label names with each value
  // replaced by "other".
  EXPECT_EQ(limit.Admit(c), other);
  EXPECT_EQ(limit.Admit(a), a) << "a known set stays";
  EXPECT_EQ(limit.Admit(other), other);
  // Values are made safe before they are compared: these two are one set.
  LabelSetLimit one(1);
  EXPECT_EQ(one.Admit({{"url", std::string(300, 'x')}}),
            (prometheus::Labels{{"url", std::string(256, 'x')}}));
  // Compared uncut, this text would be a second set and end in the overflow set.
  EXPECT_EQ(one.Admit({{"url", std::string(400, 'x')}}),
            (prometheus::Labels{{"url", std::string(256, 'x')}}));
}

// Each set costs its series' text: Series lines of BytesPerSeries bytes plus its labels, each as
// `name="value",` with the value escaped. Sets past the bound share the overflow set, and an
// admitted set stays admitted.
TEST(LabelLimitTest, SetsPastTheTextBoundShareTheOverflowSet) {
  const ExpositionShape shape{2, 5};
  const prometheus::Labels x = {{"url", "/x"}};           // 2 * (5 + 9) = 28
  const prometheus::Labels quoted = {{"url", "a\"b\n"}};  // 2 * (5 + 11 + 2 escapes) = 36
  const prometheus::Labels y = {{"url", "/y"}};
  const prometheus::Labels other = {{"url", "other"}};
  LabelSetLimit limit(1000, 64, shape);
  EXPECT_EQ(limit.Admit(x), x);
  EXPECT_EQ(limit.Admit(quoted), quoted) << "28 + 36 is within 64";
  // y costs 28 like x, and 64 + 28 is past the bound.
  EXPECT_EQ(limit.Admit(y), other);
  EXPECT_EQ(limit.Admit(x), x) << "a known set stays";
  LabelSetLimit tight(1000, 63, shape);
  EXPECT_EQ(tight.Admit(x), x);
  EXPECT_EQ(tight.Admit(quoted), other) << "the escapes count";
  // 28 + 28 = 56 fits in 63. The overflow set given out just before is not charged: its 2 * (5 +
  // 12) = 34 bytes would bring the sum to 90 and shut y out.
  EXPECT_EQ(tight.Admit(y), y) << "a smaller set may still fit";
}

}  // namespace
}  // namespace dmzproxy::metrics
