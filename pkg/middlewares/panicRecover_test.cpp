/*
 * Checks that a thrown value becomes one parseable JSON line and a 500 reply, and that a call
 * without an exception changes nothing. LinePipe takes the place of standard output: PanicRecover
 * writes to its write end, and Drain reads the bytes back after the call has returned. ZoneGuard
 * switches the process's time zone so that the line's timestamp can be compared with fixed text.
 * The pieces behind the line (exception text, format and trace) are also tested on their own.
 */
#include "pkg/middlewares/panicRecover.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dmzproxy::middlewares {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Not derived from std::exception, so PanicText has to fall back on the type's name.
struct Odd {};

// "2006-01-02T15:04:05.123456789" followed by "Z" or "+07:00".
bool looksLikeTime(const std::string& text) {
  const std::string shape = "dddd-dd-ddTdd:dd:dd.ddddddddd";
  // At least one byte must follow the 29 of the shape, which also keeps text[i] within bounds
  // below.
  if (text.size() < shape.size() + 1) {
    return false;
  }
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i]))
                        : text[i] != shape[i]) {
      return false;
    }
  }
  const std::string zone = text.substr(shape.size());
  return zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') &&
                         std::isdigit(static_cast<unsigned char>(zone[1])) &&
                         std::isdigit(static_cast<unsigned char>(zone[2])) && zone[3] == ':' &&
                         std::isdigit(static_cast<unsigned char>(zone[4])) &&
                         std::isdigit(static_cast<unsigned char>(zone[5])));
}

// A pipe whose read end never blocks: what PanicRecover wrote, and nothing more.
class LinePipe {
 public:
  LinePipe() {
    EXPECT_EQ(::pipe(fds), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  }
  ~LinePipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int WriteEnd() const { return fds[1]; }
  // Reads until the pipe is empty. The write end is still open, so a blocking read would wait
  // instead of ending the loop. Nothing reads while PanicRecover writes, so the line has to fit in
  // the pipe's buffer, 64 KiB by default on Linux.
  std::string Drain() {
    std::string out;
    char buf[8192];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fds[2] = {-1, -1};
};

// Sets TZ for one test and restores the zone after it.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    const char* old = std::getenv("TZ");
    hadZone = old != nullptr;
    // Copied, as the text getenv points to may change with setenv; hadZone tells an unset TZ from
    // an empty one.
    if (hadZone) {
      saved = old;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (hadZone) {
      ::setenv("TZ", saved.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool hadZone = false;
  std::string saved;
};

TEST(PanicRecoverTest, ExceptionAnsweredAndLineWritten) {
  LinePipe pipe;
  httprouter::Response res;
  res.Status = 200;
  res.Headers.Set("Access-Control-Allow-Origin", "*");  // set before the handler ran
  PanicRecover(
      res, false, [] { throw std::runtime_error("boom"); }, pipe.WriteEnd());

  EXPECT_EQ(res.Status, 500);
  EXPECT_EQ(res.Body, "{\"code\":500,\"message\":\"Internal Server Error\"}\n");
  EXPECT_EQ(res.Headers.Get("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(res.Headers.Get("Access-Control-Allow-Origin"), "*");

  const std::string line = pipe.Drain();
  ASSERT_THAT(line, EndsWith("}\n"));
  // Newlines in the message are escaped, so the first real one is the last byte.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
  // ordered_json keeps the keys as written; plain json would sort them and hide a change of order.
  const auto json = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "prefix", "file", "line", "message"}));
  EXPECT_TRUE(looksLikeTime(json["time"])) << json["time"];
  EXPECT_EQ(json["level"], "ERROR");
  EXPECT_EQ(json["file"], "panicRecover.cpp");
  EXPECT_GT(json["line"].get<int>(), 0);
  const std::string message = json["message"];
  EXPECT_THAT(message, StartsWith("[PANIC RECOVER] boom thread "));
  EXPECT_THAT(message, EndsWith("\n"));
  // The limit covers the trace alone: 22 bytes of surrounding text and at most 4096 of trace, 4118
  // in all.
  EXPECT_LE(message.size(), std::string("[PANIC RECOVER] boom \n").size() + 4096);
}

TEST(PanicRecoverTest, NoExceptionLeavesReplyAlone) {
  LinePipe pipe;
  httprouter::Response res;
  res.Status = 204;
  bool ran = false;
  PanicRecover(
      res, true, [&] { ran = true; }, pipe.WriteEnd());
  EXPECT_TRUE(ran);
  EXPECT_EQ(res.Status, 204);
  EXPECT_EQ(res.Body, "");
  EXPECT_FALSE(res.Headers.Has("Content-Type"));
  EXPECT_EQ(pipe.Drain(), "");
}

TEST(PanicRecoverTest, IndentedAnswerReplacesPartialReply) {
  LinePipe pipe;
  httprouter::Response res;
  PanicRecover(
      res, true,
      [&] {
        // The handler has already set a body and type when it throws; both must be replaced, not
        // added to. The thrown int has no text of its own, so the line names its type.
        res.SetContent("half", "text/plain");
        throw 42;
      },
      pipe.WriteEnd());
  EXPECT_EQ(res.Status, 500);
  EXPECT_EQ(res.Body, "{\n  \"code\": 500,\n  \"message\": \"Internal Server Error\"\n}\n");
  EXPECT_EQ(res.Headers.Count("Content-Type"), 1u);
  EXPECT_EQ(res.Headers.Get("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_THAT(pipe.Drain(), HasSubstr(R"("message":"[PANIC RECOVER] exception of type int )"));
}

TEST(PanicRecoverTest, TextOfThrownValues) {
  struct Case {
    const char* name;
    std::exception_ptr panic;
    std::string want;
  };
  const Case cases[] = {
      {"std::exception", std::make_exception_ptr(std::logic_error("bad state")), "bad state"},
      {"text", std::make_exception_ptr(std::string("thrown text")), "thrown text"},
      {"C text", std::make_exception_ptr(static_cast<const char*>("c text")), "c text"},
      {"number", std::make_exception_ptr(7), "exception of type int"},
      {"other type", std::make_exception_ptr(Odd{}),
       "exception of type dmzproxy::middlewares::(anonymous namespace)::Odd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::PanicText(c.panic), c.want);
  }
}

TEST(PanicLineTest, FormatAndEscaping) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                  std::chrono::nanoseconds(123);
  struct Case {
    const char* zone;
    std::string wantTime;
  };
  // POSIX zones count west as positive, so XYZ-05:30 is 5:30 ahead of UTC: 22:13:20 becomes
  // 03:43:20 of the next day, written +05:30. XYZ+03 is three hours behind, 19:13:20 and -03:00.
  const Case cases[] = {
      {"UTC0", "2023-11-14T22:13:20.000000123Z"},
      {"XYZ-05:30", "2023-11-15T03:43:20.000000123+05:30"},
      {"XYZ+03", "2023-11-14T19:13:20.000000123-03:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    ZoneGuard zone(c.zone);
    EXPECT_EQ(detail::PanicLine(at, "f.cpp", 7, "a \"quoted\"\ttext\n"),
              R"({"time":")" + c.wantTime +
                  R"(","level":"ERROR","prefix":"httprouter","file":"f.cpp","line":7,)"
                  R"("message":"a \"quoted\"\ttext\n"})"
                  "\n");
  }
  // Bytes that are not UTF-8 still give a line that parses.
  const std::string line = detail::PanicLine(at, "f.cpp", 1, "bad \xff byte");
  EXPECT_NO_THROW(nlohmann::json::parse(line));
}

TEST(PanicLineTest, TraceIsCut) {
  // 0 and 10 are shorter than the trace's first line, so the cut must reach into that line as
  // well.
  for (size_t limit : {size_t{0}, size_t{10}, size_t{100}, size_t{4096}}) {
    SCOPED_TRACE(limit);
    EXPECT_LE(detail::StackTrace(limit).size(), limit);
  }
  EXPECT_THAT(detail::StackTrace(4096), StartsWith("thread "));
}

}  // namespace
}  // namespace dmzproxy::middlewares
