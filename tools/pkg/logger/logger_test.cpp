/*
 * Tests the logger from the bottom up: level names and line encoding first, then Logger itself,
 * its sinks, fatal exit, and the routing of gRPC and Protocol Buffers messages into it. Many tests
 * log through a logger whose sink records in memory, then parse the recorded lines as JSON; others
 * read back real files, a loopback socket or a redirected descriptor. The scoped helpers change
 * state of the whole process (TZ, standard output and error, temporary folders) and undo it in
 * their destructors. A TempDir is therefore declared before the FdCapture that writes into it, and
 * captured text is compared only after Release.
 */
#include "tools/pkg/logger/logger.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/struct.pb.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/pkg/logger/cut.h"
#include "tools/pkg/logger/grpcLog.h"
#include "tools/pkg/logger/guard.h"
#include "tools/pkg/logger/lineFormat.h"
#include "tools/pkg/logger/protobufLog.h"

namespace dmzproxy::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using Json = nlohmann::ordered_json;

// A file that cannot be opened reads as an empty string, so comparing with "" does not tell a
// missing file from an empty one.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Line feeds are dropped and a final one adds no empty line: "one\ntwo\n" gives two lines. A last
// line without a line feed still counts.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Json is the ordered variant, which keeps keys as they stood in the text, so comparing this list
// checks the order of the keys as well as their presence.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Sets TZ for the scope and restores it after.
class TzScope {
 public:
  explicit TzScope(const char* zone) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes.
    if (const char* old = std::getenv("TZ")) saved = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // A variable that was unset is unset again rather than set to "", and tzset makes the C library
  // take up the restored zone.
  ~TzScope() {
    if (saved) {
      ::setenv("TZ", saved->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at construction.
  std::optional<std::string> saved;
};

// A folder of its own for each test, removed at the end.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string that ends in
    // them.
    std::string pattern = (fs::temp_directory_path() / "logger_test.XXXXXX").string();
    // Without a folder no test could go on, and a constructor has no result through which to
    // report the failure.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~TempDir() {
    // The overload with an error code does not throw when a file cannot be removed; an exception
    // leaving a destructor would end the process.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// Points a descriptor (standard output or error) at a file until Release.
class FdCapture {
 public:
  FdCapture(int fd, fs::path file) : fd(fd), file(std::move(file)) {
    // Text still buffered in stdio belongs to the old target, so it must go out before the
    // descriptor is switched.
    std::fflush(nullptr);
    // Keeps the original target open under another number, since dup2 below closes what fd refers
    // to.
    saved = ::dup(fd);
    // The member is named through this-> because the parameter of the same name has already been
    // moved from.
    const int target = ::open(this->file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(target, fd);
    ::close(target);
  }
  // Restores the descriptor when a failed ASSERT leaves the test before its own call to Release.
  ~FdCapture() { Release(); }
  // Restores the descriptor; returns everything written to it meanwhile.
  std::string Release() {
    // Makes a second call harmless: the destructor runs Release again after a test has called it,
    // and then only the file is read.
    if (saved >= 0) {
      // Pushes buffered text into the file while the descriptor still points there; later it would
      // land in the original target.
      std::fflush(nullptr);
      ::dup2(saved, fd);
      ::close(saved);
      saved = -1;
    }
    return readFile(file);
  }

 private:
  int fd;
  fs::path file;
  // Duplicate of the original descriptor, or -1 once it has been put back.
  int saved = -1;
};

// Keeps every entry it is given; readable after the logger took the sink.
class RecordingSink final : public Sink {
 public:
  // Kept apart from the sink because the logger owns the sink through a unique_ptr, while the test
  // holds on to this part through a shared_ptr. Tests read entries without the mutex, after their
  // logging calls have returned.
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> entries;
  };
  explicit RecordingSink(std::shared_ptr<Lines> lines) : lines(std::move(lines)) {}
  Status Write(std::string_view entry) override {
    std::lock_guard lock(lines->mutex);
    // Stores a copy, since the view does not own the text it refers to.
    lines->entries.emplace_back(entry);
    return OkStatus();
  }

 private:
  std::shared_ptr<Lines> lines;
};

// Refuses each entry with a fixed message that the test of failed sinks looks for in the report on
// standard error.
class FailingSink final : public Sink {
 public:
  Status Write(std::string_view) override { return Status::Error("disk full"); }
};

// A logger at `level` whose only sink records into the returned lines.
std::pair<LoggerPtr, std::shared_ptr<RecordingSink::Lines>> recordingLogger(int8_t level) {
  auto lines = std::make_shared<RecordingSink::Lines>();
  std::vector<std::unique_ptr<Sink>> sinks;
  // The sink is added with push_back because an initializer list would have to copy the
  // unique_ptr.
  sinks.push_back(std::make_unique<RecordingSink>(lines));
  return {std::make_shared<Logger>(level, std::move(sinks)), lines};
}

// Builds an instant in UTC whatever TZ says; a zone matters only when the time is formatted. The
// microseconds let a case go finer than the printed milliseconds.
system_clock::time_point at(year_month_day day, hours h, minutes m, seconds s,
                            microseconds us = microseconds(0)) {
  return sys_days(day) + h + m + s + us;
}

constexpr year_month_day kPiDay = 2025y / March / 14;

// The named levels run from -1 to 5. The other cases sit just outside that range and at both ends
// of int8_t, where the number itself is printed.
TEST(LevelNameTest, NamesEveryLevel) {
  const std::vector<std::pair<int8_t, std::string>> cases = {
      {-1, "DEBUG"},     {0, "INFO"},         {1, "WARN"},           {2, "ERROR"},
      {3, "DPANIC"},     {4, "PANIC"},        {5, "FATAL"},          {6, "LEVEL(6)"},
      {-2, "LEVEL(-2)"}, {127, "LEVEL(127)"}, {-128, "LEVEL(-128)"},
  };
  for (const auto& [level, name] : cases) {
    // Without the cast an int8_t would be printed as a character.
    SCOPED_TRACE(int(level));
    EXPECT_EQ(LevelName(level), name);
  }
}

// Compares whole lines as text, which fixes the key order, the brackets and the closing line feed;
// parsing alone would not notice a change in these.
TEST(LineFormatTest, LineShape) {
  // Pins the zone so that the expected times end in Z on any machine.
  TzScope utc("UTC0");
  const std::vector<Field> context = {String("service", "sfu_1"), Int("attempt", 2)};
  // One field for each kind of value, with the awkward ones among them: the largest uint64_t must
  // keep all its digits, NaN, which JSON has no number for, becomes a string, and an OK status
  // becomes null.
  const std::vector<Field> kinds = {
      String("text", "a b"),
      Int("negative", -7),
      Uint("big", std::numeric_limits<uint64_t>::max()),
      Bool("yes", true),
      Bool("no", false),
      Null("nothing"),
      Seconds("took", 1.5),
      Seconds("tenth", 0.1),
      Seconds("whole", 2),
      Seconds("tiny", 1e-7),
      Seconds("nan", std::nan("")),
      Err("ok", OkStatus()),
      Err("error", Status::Error("dial failed")),
  };
  const std::vector<Field> call = {String("method", "/sfu.Sfu/Start")};
  struct Case {
    std::string name;
    detail::Entry entry;
    std::string want;
  };
  const auto time = at(kPiDay, 9h, 26min, 53s, 42ms);
  // The expected caller keeps only the last folder and the file name, here
  // services/proxyFleet.cpp. A path with one folder or none stays as it is.
  const std::string file = "/work/src/internal/app/services/proxyFleet.cpp";
  // Entries refer to the field vectors above by pointer, so those must outlive the cases; nullptr
  // means no fields. Context fields come out ahead of the call's own.
  const std::vector<Case> cases = {
      {"plain",
       {0, time, "", file, 42, "registered", nullptr, nullptr},
       R"({"level":"[INFO]","ts":"[2025-03-14 09:26:53.042Z]",)"
       R"("caller":"[services/proxyFleet.cpp:42]","msg":"registered"})"
       "\n"},
      {"named, context before the call's pairs",
       {0, time, "DoServiceRegister", file, 7, "m", &context, &call},
       R"({"level":"[INFO]","ts":"[2025-03-14 09:26:53.042Z]","logger":"[DoServiceRegister]",)"
       R"("caller":"[services/proxyFleet.cpp:7]","msg":"m","service":"sfu_1","attempt":2,)"
       R"("method":"/sfu.Sfu/Start"})"
       "\n"},
      {"value kinds",
       {2, time, "", file, 1, "v", nullptr, &kinds},
       R"({"level":"[ERROR]","ts":"[2025-03-14 09:26:53.042Z]",)"
       R"("caller":"[services/proxyFleet.cpp:1]","msg":"v","text":"a b","negative":-7,)"
       R"("big":18446744073709551615,"yes":true,"no":false,"nothing":null,"took":1.5,)"
       R"("tenth":0.1,"whole":2,"tiny":1e-07,"nan":"NaN","ok":null,"error":"dial failed"})"
       "\n"},
      {"other level, short caller paths, escaped name",
       {7, time, "a\"b", "main.cpp", 3, "", nullptr, nullptr},
       R"({"level":"[LEVEL(7)]","ts":"[2025-03-14 09:26:53.042Z]","logger":"[a\"b]",)"
       R"("caller":"[main.cpp:3]","msg":""})"
       "\n"},
      {"one folder kept whole",
       {-1, time, "", "app/main.cpp", 9, "d", nullptr, nullptr},
       R"({"level":"[DEBUG]","ts":"[2025-03-14 09:26:53.042Z]",)"
       R"("caller":"[app/main.cpp:9]","msg":"d"})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = detail::EncodeEntry(c.entry);
    EXPECT_EQ(line, c.want);
    // The closing line feed does not disturb this check, because JSON allows white space after the
    // value.
    EXPECT_TRUE(Json::accept(line));
  }
}

TEST(LineFormatTest, EscapesTexts) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;  // without the surrounding quotes
  };
  const std::vector<Case> cases = {
      {"quote and backslash", R"(say "hi" \ bye)", R"(say \"hi\" \\ bye)"},
      {"tab, line feed, carriage return", "a\tb\nc\rd", R"(a\tb\nc\rd)"},
      {"other controls lower-case hex", std::string("\x00\x01\x08\x0c\x1b\x1f", 6),
       R"(\u0000\u0001\u0008\u000c\u001b\u001f)"},
      {"markup and delete unchanged", "<a href='x'>&amp;</a>\x7f", "<a href='x'>&amp;</a>\x7f"},
      {"valid UTF-8 unchanged",
       "caf\xc3\xa9 \xe2\x82\xac \xe2\x80\xa8 \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "caf\xc3\xa9 \xe2\x82\xac \xe2\x80\xa8 \xf0\x9f\x98\x80 \xef\xbf\xbd"},
      {"stray bytes",
       "a\xff"
       "b\x80",
       R"(a\ufffdb\ufffd)"},
      {"truncated sequence, each byte", "\xe2\x82", R"(\ufffd\ufffd)"},
      {"truncated before ASCII", "\xe2\x82z", R"(\ufffd\ufffdz)"},
      {"overlong form", "\xc0\xaf", R"(\ufffd\ufffd)"},
      {"overlong three-byte form", "\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},
      {"surrogate", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"valid after invalid", "\xff\xc3\xa9", "\\ufffd\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    detail::AppendString(out, c.in);
    // AppendString adds the surrounding quotes itself, so they are put around the wanted text
    // here.
    EXPECT_EQ(out, "\"" + c.want + "\"");
    EXPECT_TRUE(Json::accept(out));
  }

  // Keys and messages go through the same escaping.
  const std::vector<Field> fields = {String("k\"\n", "v\x01")};
  const std::string line = detail::EncodeEntry(
      {0, system_clock::time_point(), "", "x.cpp", 1, "m\xfe<>", nullptr, &fields});
  // Searches only from "msg" onward, because the time before it depends on the zone the process
  // happens to run in.
  EXPECT_NE(line.find(R"("msg":"m\ufffd<>","k\"\n":"v\u0001"})"), std::string::npos) << line;
}

// Offsets in TZ have the opposite sign to the printed ones: "UTC-3" lies three hours ahead, so
// 06:26 in UTC becomes 09:26+03:00.
TEST(LineFormatTest, TimeInLocalZone) {
  struct Case {
    const char* zone;
    system_clock::time_point time;
    std::string want;
  };
  // Besides half-hour and quarter-hour offsets, the cases pin two rules. Milliseconds are cut, not
  // rounded: 42999 microseconds print as .042. The date follows the local time in both directions:
  // 23:59 on 31 December becomes 02:59 on 1 January at +03:00, and 01:00 becomes 22:00 of the day
  // before at -03:00.
  const std::vector<Case> cases = {
      {"UTC0", at(kPiDay, 6h, 26min, 53s, 42ms), "2025-03-14 06:26:53.042Z"},
      {"UTC-3", at(kPiDay, 6h, 26min, 53s, 42ms), "2025-03-14 09:26:53.042+03:00"},
      {"<-0530>5:30", at(kPiDay, 6h, 26min, 53s, 42ms), "2025-03-14 00:56:53.042-05:30"},
      {"<+0545>-5:45", at(kPiDay, 6h, 26min, 53s, 42ms), "2025-03-14 12:11:53.042+05:45"},
      {"UTC0", at(kPiDay, 6h, 26min, 53s, 42999us), "2025-03-14 06:26:53.042Z"},
      {"UTC0", at(kPiDay, 0h, 0min, 0s, 7ms), "2025-03-14 00:00:00.007Z"},
      {"UTC-3", at(2024y / December / 31, 23h, 59min, 59s, 999ms), "2025-01-01 02:59:59.999+03:00"},
      {"UTC+3", at(kPiDay, 1h, 0min, 0s), "2025-03-13 22:00:00.000-03:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Set anew for each case and restored before the next, so no zone leaks into a later one.
    TzScope zone(c.zone);
    EXPECT_EQ(detail::FormatTime(c.time), c.want);
  }
}

TEST(LoggerTest, WritesCallerTimeAndFormattedMessage) {
  TzScope zone("UTC-3");
  auto [logger, lines] = recordingLogger(0);
  logger->Info("serve inner {} on {}", "grpc", 8080);
  // Must stay directly below the logging call, since the expected caller line is worked out as one
  // less than this line.
  const unsigned formattedLine = __LINE__ - 1;
  logger->Warn("no arguments");
  const unsigned plainLine = __LINE__ - 1;

  ASSERT_EQ(lines->entries.size(), 2u);
  for (const std::string& entry : lines->entries) {
    ASSERT_FALSE(entry.empty());
    EXPECT_EQ(entry.back(), '\n');
    // The first line feed is also the last character, so an entry is exactly one line.
    EXPECT_EQ(entry.find('\n'), entry.size() - 1);
  }
  const Json first = Json::parse(lines->entries[0]);
  EXPECT_EQ(keysOf(first), (std::vector<std::string>{"level", "ts", "caller", "msg"}));
  EXPECT_EQ(first["level"], "[INFO]");
  EXPECT_EQ(first["caller"], fmt::format("[logger/logger_test.cpp:{}]", formattedLine));
  EXPECT_EQ(first["msg"], "serve inner grpc on 8080");
  // The real clock supplies the time, so only its shape and the +03:00 of the zone set above can
  // be checked.
  const std::regex ts(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\+03:00\])");
  EXPECT_TRUE(std::regex_match(first["ts"].get<std::string>(), ts)) << first["ts"];

  const Json second = Json::parse(lines->entries[1]);
  EXPECT_EQ(second["level"], "[WARN]");
  EXPECT_EQ(second["caller"], fmt::format("[logger/logger_test.cpp:{}]", plainLine));
  EXPECT_EQ(second["msg"], "no arguments");
}

TEST(LoggerTest, NamedChildrenAndContext) {
  auto [root, lines] = recordingLogger(0);
  const LoggerPtr named = root->Named("DoServiceRegister");
  // Named and With return new loggers, and each further With adds to the fields already there, so
  // this one carries a and then b.
  const LoggerPtr withContext = named->With({String("a", "1")})->With({Int("b", 2)});
  withContext->LogWith(Level::Info, {Bool("c", true)}, "registered {}", "sfu");
  named->Info("plain");
  root->Info("root");
  // Names of nested children are joined with a dot, giving outer.sfu.
  root->Named("outer")->Named("sfu")->Info("nested");
  // Here the name is given after the context, to show that Named keeps the fields its parent
  // already has.
  root->With({Null("x")})->Named("late")->Info("context kept");

  ASSERT_EQ(lines->entries.size(), 5u);
  const Json full = Json::parse(lines->entries[0]);
  // Context fields stand in the order in which they were added, and the call's own field c follows
  // them.
  EXPECT_EQ(keysOf(full),
            (std::vector<std::string>{"level", "ts", "logger", "caller", "msg", "a", "b", "c"}));
  EXPECT_EQ(full["logger"], "[DoServiceRegister]");
  EXPECT_EQ(full["msg"], "registered sfu");
  EXPECT_EQ(full["a"], "1");
  EXPECT_EQ(full["b"], 2);
  EXPECT_EQ(full["c"], true);

  // A child changes neither its parent nor its siblings.
  EXPECT_EQ(keysOf(Json::parse(lines->entries[1])),
            (std::vector<std::string>{"level", "ts", "logger", "caller", "msg"}));
  EXPECT_EQ(keysOf(Json::parse(lines->entries[2])),
            (std::vector<std::string>{"level", "ts", "caller", "msg"}));
  EXPECT_EQ(Json::parse(lines->entries[3])["logger"], "[outer.sfu]");
  const Json late = Json::parse(lines->entries[4]);
  EXPECT_EQ(late["logger"], "[late]");
  EXPECT_TRUE(late.contains("x") && late["x"].is_null());
}

// An entry is written when its level is at least the configured one. At 5 even Panic, which is 4,
// is dropped, so nothing is recorded.
TEST(LoggerTest, LevelFiltering) {
  struct Case {
    int8_t configured;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {-1, {"[DEBUG]", "[INFO]", "[WARN]", "[ERROR]", "[PANIC]"}},
      {0, {"[INFO]", "[WARN]", "[ERROR]", "[PANIC]"}},
      {1, {"[WARN]", "[ERROR]", "[PANIC]"}},
      {2, {"[ERROR]", "[PANIC]"}},
      {5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.configured));
    auto [logger, lines] = recordingLogger(c.configured);
    logger->Debug("d");
    logger->Info("i");
    logger->Warn("w");
    logger->Error("e");
    // Logging at Panic only writes an entry: the loop continues after it. Fatal would end the
    // process, so it is only asked about through Enabled below.
    logger->LogWith(Level::Panic, {}, "p");
    std::vector<std::string> got;
    for (const std::string& entry : lines->entries)
      got.push_back(Json::parse(entry)["level"].get<std::string>());
    EXPECT_EQ(got, c.want);
    // Info is level 0, so it is enabled exactly when the configured level is 0 or lower.
    EXPECT_EQ(logger->Enabled(Level::Info), c.configured <= 0);
    EXPECT_TRUE(logger->Enabled(Level::Fatal));
  }
}

TEST(LoggerTest, FailedSinkIsReportedAndOthersStillWritten) {
  TempDir dir;
  auto lines = std::make_shared<RecordingSink::Lines>();
  std::vector<std::unique_ptr<Sink>> sinks;
  // The failing sink comes first, so the recorded entry proves that the logger goes on to the next
  // sink after an error.
  sinks.push_back(std::make_unique<FailingSink>());
  sinks.push_back(std::make_unique<RecordingSink>(lines));
  Logger logger(0, std::move(sinks));

  FdCapture stderrCapture(STDERR_FILENO, dir.path / "stderr");
  logger.Info("still logged");
  const std::string reported = stderrCapture.Release();

  ASSERT_EQ(lines->entries.size(), 1u);
  const std::string ts = Json::parse(lines->entries[0])["ts"];
  // The report opens with the same time as the entry, without its brackets. With a time in UTC,
  // substr(1, size - 2) takes the 24 characters inside "[2025-03-14 09:26:53.042Z]".
  EXPECT_EQ(reported, ts.substr(1, ts.size() - 2) + " write error: disk full\n");
}

// The settings are given in the order level, UDP address, write-to-file flag and file path.
TEST(NewLoggerTest, Errors) {
  TempDir dir;
  // A plain file in the place of a folder makes a path below it impossible to open.
  std::ofstream(dir.path / "plainFile") << "x";
  struct Case {
    std::string name;
    LoggerSettings settings;
    std::string wantPrefix;
  };
  const std::vector<Case> cases = {
      {"file without a path", {0, "", true, ""}, "empty logs file path"},
      {"empty path checked first", {0, "no-port", true, ""}, "empty logs file path"},
      {"UDP address without port", {0, "127.0.0.1", false, ""}, "dial udp 127.0.0.1: "},
      {"folder is a file", {0, "", true, (dir.path / "plainFile" / "x.log").string()}, "open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<LoggerPtr> logger = NewLogger(c.settings);
    ASSERT_FALSE(logger.ok());
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(logger.status().message().rfind(c.wantPrefix, 0), 0u) << logger.status().message();
  }
  // Without the write-to-file flag the path is not looked at.
  EXPECT_TRUE(NewLogger({0, "", false, (dir.path / "plainFile" / "x.log").string()}).ok());
}

TEST(NewLoggerTest, EveryEntryReachesStdoutUDPAndFile) {
  TempDir dir;
  const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(receiver, 0);
  // The zeroed port lets the system choose a free one, so parallel runs do not collide;
  // getsockname below reads which one it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t length = sizeof addr;
  ASSERT_EQ(::getsockname(receiver, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  // Ends the wait after ten seconds, so a datagram that never arrives fails the test instead of
  // hanging it.
  timeval deadline{10, 0};
  ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);

  // Neither folder exists yet, so the logger has to create both.
  const fs::path file = dir.path / "new" / "folder" / "proxy.log";
  // The port comes back in network byte order and is converted before it goes into the address
  // text.
  const LoggerSettings settings{1, fmt::format("127.0.0.1:{}", ntohs(addr.sin_port)), true,
                                file.string()};
  FdCapture stdoutCapture(STDOUT_FILENO, dir.path / "stdout");
  Result<LoggerPtr> logger = NewLogger(settings);
  ASSERT_TRUE(logger.ok()) << logger.status().message();
  (*logger)->Info("dropped at level 1");
  (*logger)->Warn("listen on {}", 8443);
  const std::string out = stdoutCapture.Release();

  char buffer[4096];
  // One call returns one whole datagram. If the entry below the configured level had been sent, it
  // would arrive first and the comparison would fail.
  const ssize_t n = ::recv(receiver, buffer, sizeof buffer, 0);
  ::close(receiver);
  ASSERT_GT(n, 0);
  const std::string datagram(buffer, static_cast<size_t>(n));

  // Parsing the whole output also shows that it holds a single entry, because a second one after
  // the first would be a syntax error.
  EXPECT_EQ(Json::parse(out)["msg"], "listen on 8443");
  EXPECT_EQ(datagram, out);
  EXPECT_EQ(readFile(file), out);
}

// Eight threads write 100 entries each through children of one logger. Both outputs must then hold
// 800 whole lines, with each thread's entries in the order it logged them.
TEST(NewLoggerTest, LinesOfManyThreadsNeverMix) {
  TempDir dir;
  const fs::path file = dir.path / "proxy.log";
  constexpr int kThreads = 8;
  constexpr int kEntries = 100;
  FdCapture stdoutCapture(STDOUT_FILENO, dir.path / "stdout");
  {
    // The logger lives in an inner block so that it is destroyed before the outputs are read.
    Result<LoggerPtr> logger = NewLogger({0, "", true, file.string()});
    ASSERT_TRUE(logger.ok()) << logger.status().message();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop changes t while threads start. The
      // references stay valid since all threads are joined before the block ends.
      threads.emplace_back([&, t] {
        // Longer than one pipe buffer, so a split write would show.
        const std::string body(5000, static_cast<char>('a' + t));
        const LoggerPtr child = (*logger)->Named(fmt::format("worker{}", t));
        for (int i = 0; i < kEntries; ++i) {
          child->LogWith(Level::Info, {Int("thread", t), Int("i", i)}, "{}", body);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  const std::string out = stdoutCapture.Release();

  for (const auto& [name, text] : {std::pair{"stdout", out}, std::pair{"file", readFile(file)}}) {
    SCOPED_TRACE(name);
    std::map<int, int> next;  // each thread's next entry number
    const std::vector<std::string> lines = splitLines(text);
    ASSERT_EQ(lines.size(), size_t(kThreads * kEntries));
    for (const std::string& line : lines) {
      Json entry;
      // Two mixed lines would normally break the syntax; the message shows only the first 200
      // characters of a line that holds over 5000.
      ASSERT_NO_THROW(entry = Json::parse(line)) << line.substr(0, 200);
      const int thread = entry["thread"];
      // A missing map entry starts at 0, so each thread must show 0, 1, 2 and so on, however the
      // threads interleave.
      EXPECT_EQ(entry["i"], next[thread]++);
      EXPECT_EQ(entry["msg"], std::string(5000, static_cast<char>('a' + thread)));
      EXPECT_EQ(entry["logger"], fmt::format("[worker{}]", thread));
    }
  }
}

// True when some descriptor of this process is open on `path`.
bool descriptorOpenOn(const fs::path& path) {
  // The links under /proc show resolved paths, so symbolic links in the temporary folder's path
  // must be resolved before comparing. A removed file would not match, because Linux adds "
  // (deleted)" to its link; the tests ask only about moved files that still exist.
  const fs::path wanted = fs::weakly_canonical(path);
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    // A link that cannot be read is skipped rather than ending the search with an exception.
    std::error_code ec;
    const fs::path target = fs::read_symlink(fd.path(), ec);
    if (!ec && target == wanted) return true;
  }
  return false;
}

// Each test starts with a path whose three folders do not exist yet.
class FileWriterTest : public ::testing::Test {
 protected:
  // ASSERT macros work only in functions returning void, so a failure is recorded with EXPECT and
  // nullptr is returned; callers must assert that the result is not null.
  std::unique_ptr<Sink> open() {
    Result<std::unique_ptr<Sink>> writer = NewFileWriter(path.string());
    EXPECT_TRUE(writer.ok()) << writer.status().message();
    return writer.ok() ? std::move(*writer) : nullptr;
  }

  // The order of these members matters: folder is built from dir and path from folder, and members
  // are initialized in order of declaration.
  TempDir dir;
  fs::path folder = dir.path / "a" / "b" / "c";
  fs::path path = folder / "proxy.log";
};

TEST_F(FileWriterTest, CreatesFoldersAndAppendsAcrossOpenings) {
  // The mask can be read only by setting it, so it is set to 0 and put back at once. The expected
  // modes depend on it: a mask of 022 gives 0755 for folders and 0644 for the file.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  {
    // This writer is gone before the next one opens, so finding both lines shows that opening an
    // existing file appends to it.
    std::unique_ptr<Sink> writer = open();
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(writer->Write("one\n").ok());
  }
  {
    std::unique_ptr<Sink> writer = open();
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(writer->Write("two\n").ok());
    ASSERT_TRUE(writer->Sync().ok());
  }
  EXPECT_EQ(readFile(path), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
  // The topmost new folder is checked too, since it must get the same mode as the innermost one.
  ASSERT_EQ(::stat((dir.path / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

// After each kind of disturbance the next write must land in a file at the original path, and the
// writer must let go of the old file.
TEST_F(FileWriterTest, OpensAnewWhenThePathNoLongerNamesTheFile) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> disturb;
    std::string wantAtPath;  // after writing "after\n"
    std::optional<fs::path> movedTo;
  };
  // Lies outside folder a, so the case that removes the folders cannot take it away as well.
  const fs::path moved = dir.path / "proxy.log.1";
  const std::vector<Case> cases = {
      {"moved away", [&](const fs::path& p) { fs::rename(p, moved); }, "after\n", moved},
      {"removed", [](const fs::path& p) { fs::remove(p); }, "after\n", std::nullopt},
      {"removed with its folders", [&](const fs::path&) { fs::remove_all(dir.path / "a"); },
       "after\n", std::nullopt},
      {"moved away and replaced",
       [&](const fs::path& p) {
         fs::rename(p, moved);
         std::ofstream(p) << "new\n";
       },
       "new\nafter\n", moved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left at either path, so "before" starts a new file.
    fs::remove_all(dir.path / "a");
    fs::remove(moved);
    std::unique_ptr<Sink> writer = open();
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(writer->Write("before\n").ok());
    c.disturb(path);
    ASSERT_TRUE(writer->Write("after\n").ok());
    // In the replaced case the text already in the new file must survive, so the writer appends
    // there and does not truncate.
    EXPECT_EQ(readFile(path), c.wantAtPath);
    if (c.movedTo) {
      EXPECT_EQ(readFile(*c.movedTo), "before\n");
      // Renaming does not close a file; without this check a writer could go on holding the old
      // one open after every rotation.
      EXPECT_FALSE(descriptorOpenOn(*c.movedTo));
    }
    // A second write shows that the reopened file stays in use and is not emptied again.
    ASSERT_TRUE(writer->Write("again\n").ok());
    EXPECT_EQ(readFile(path), c.wantAtPath + "again\n");
  }
}

TEST_F(FileWriterTest, FailedReopenWritesNothingAndReturnsTheError) {
  std::unique_ptr<Sink> writer = open();
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(writer->Write("before\n").ok());
  fs::rename(path, dir.path / "moved.log");
  fs::remove_all(folder);
  std::ofstream(folder) << "";  // a file where the folder was: the path cannot be opened

  // The open descriptor still leads to the moved file, yet the entry must not go there: the write
  // reports the error and the moved file keeps only "before".
  const Status failed = writer->Write("lost\n");
  EXPECT_FALSE(failed.ok());
  EXPECT_NE(failed.message().find(path.string()), std::string::npos) << failed.message();
  EXPECT_EQ(readFile(dir.path / "moved.log"), "before\n");

  fs::remove(folder);
  // The writer recovers by itself once the path can be created again. Only "back" is found there,
  // so the failed entry is not kept for later.
  ASSERT_TRUE(writer->Write("back\n").ok());
  EXPECT_EQ(readFile(path), "back\n");
}

// The plain file stands one step above the wanted folder, so examining that folder already fails
// and the message starts with "stat ". With the plain file as the direct parent, the NewLogger
// test expects "open " instead.
TEST(NewFileWriterTest, FolderThatCannotBeExamined) {
  TempDir dir;
  std::ofstream(dir.path / "plainFile") << "x";
  const Result<std::unique_ptr<Sink>> writer =
      NewFileWriter((dir.path / "plainFile" / "sub" / "x.log").string());
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.status().message().rfind("stat ", 0), 0u) << writer.status().message();
}

// Forking death tests: the child shares the fixture's folder, so the parent reads what it wrote.
class FatalDeathTest : public ::testing::Test {
 protected:
  // Records in a file because the parent cannot see the child's memory. It runs inside the
  // EXPECT_EXIT statement, hence in the child, and abort ends that child by a signal, which cannot
  // pass for exit status 1.
  LoggerPtr fileLogger(int8_t level) {
    Result<std::unique_ptr<Sink>> writer = NewFileWriter(path.string());
    if (!writer.ok()) std::abort();
    std::vector<std::unique_ptr<Sink>> sinks;
    sinks.push_back(std::move(*writer));
    return std::make_shared<Logger>(level, std::move(sinks));
  }

  TempDir dir;
  fs::path path = dir.path / "fatal.log";
};

TEST_F(FatalDeathTest, WritesTheEntryThenExitsWithStatusOne) {
  // The empty pattern accepts whatever the child prints on standard error.
  EXPECT_EXIT(fileLogger(0)->Named("grpc-outer-server")->Fatal("Failed to setup {}", "TLS"),
              ::testing::ExitedWithCode(1), "");
  const std::vector<std::string> lines = splitLines(readFile(path));
  ASSERT_EQ(lines.size(), 1u);
  const Json entry = Json::parse(lines[0]);
  EXPECT_EQ(entry["level"], "[FATAL]");
  EXPECT_EQ(entry["logger"], "[grpc-outer-server]");
  EXPECT_EQ(entry["msg"], "Failed to setup TLS");
}

TEST_F(FatalDeathTest, ExitsThroughLogWithAndWhenTheLevelDropsTheEntry) {
  EXPECT_EXIT(fileLogger(0)->LogWith(Level::Fatal, {Int("port", 1)}, "listen"),
              ::testing::ExitedWithCode(1), "");
  // Level 6 lies above Fatal, which is 5, so the entry is dropped, but the process must still exit
  // with status 1.
  EXPECT_EXIT(fileLogger(6)->Fatal("dropped"), ::testing::ExitedWithCode(1), "");
  const std::vector<std::string> lines = splitLines(readFile(path));
  // Both children used the same file; the single line comes from the first, as the second wrote
  // none.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Json::parse(lines[0])["port"], 1);
}

// The limit counts the bytes of the kept head. The note with the full length comes on top, so a
// cut text is longer than the limit.
TEST(CutTest, LongTextKeepsItsHeadAndNotesItsLength) {
  struct Case {
    std::string name;
    std::string text;
    size_t limit;
    std::string want;
  };
  const std::string e = "\xc3\xa9";  // a two-byte character
  // With limit 5, "aaaa" plus a two-byte character would be split after that character's first
  // byte, so only 4 of the 8 bytes stay. After "aaa" the character ends exactly at byte 5 and is
  // kept. Bytes that form no character give no reason to step back, so 5 of those 8 remain.
  const Case cases[] = {
      {"short", "sfu-1", kCallerTextLimit, "sfu-1"},
      {"exactly the limit", std::string(kCallerTextLimit, 'a'), kCallerTextLimit,
       std::string(kCallerTextLimit, 'a')},
      {"one byte over", std::string(kCallerTextLimit + 1, 'a'), kCallerTextLimit,
       std::string(kCallerTextLimit, 'a') + "... (1025 bytes)"},
      {"3 MiB", std::string(3 << 20, 'a'), kCallerTextLimit,
       std::string(kCallerTextLimit, 'a') + "... (3145728 bytes)"},
      {"a character at the cut stays whole or goes", "aaaa" + e + "bb", 5, "aaaa... (8 bytes)"},
      {"a character that fits stays", "aaa" + e + "bb", 5, "aaa" + e + "... (7 bytes)"},
      {"bytes that are no UTF-8 are cut anywhere", std::string(8, '\xff'), 5,
       std::string(5, '\xff') + "... (8 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Cut(c.text, c.limit), c.want);
  }
}

TEST(GuardedTest, ARoundThatThrowsIsLoggedAndTheLoopGoesOn) {
  auto [logger, lines] = recordingLogger(0);
  std::vector<int> ran;
  for (int round = 0; round < 4; ++round) {
    // Guarded returns true when the callable returns and false when it throws, so no exception
    // reaches this loop.
    const bool returned = Guarded(*logger, "check pass", [&] {
      ran.push_back(round);
      if (round == 1) throw std::runtime_error("boom");
      // A thrown value that is not a std::exception has no message to show, so the line must say
      // "unknown exception".
      if (round == 2) throw 42;
    });
    EXPECT_EQ(returned, round != 1 && round != 2) << round;
  }
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
  // One line for round 1 and one for round 2; rounds that return normally log nothing.
  ASSERT_EQ(lines->entries.size(), 2u);
  const Json first = Json::parse(lines->entries[0]);
  EXPECT_EQ(first["level"], "[ERROR]");
  EXPECT_EQ(first["msg"], "check pass failed: boom");
  // The position is the loop's, not the guard's.
  EXPECT_TRUE(first["caller"].get<std::string>().starts_with("[logger/logger_test.cpp:"))
      << first["caller"];
  EXPECT_EQ(Json::parse(lines->entries[1])["msg"], "check pass failed: unknown exception");
}

// gRPC's entries become JSON lines of the routed logger, and nothing reaches standard error.
class RouteGRPCLogsTest : public ::testing::Test {
 protected:
  // gRPC keeps writing to the routed logger for the rest of the process: 1.51 cannot restore
  // its own writer.
  ~RouteGRPCLogsTest() override { gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR); }
  TempDir dir;
};

// Four messages go in and three lines come out, because the debug message is below the level of
// the logger. The paths are shortened to folder and file name, just as for the logger's own
// callers.
TEST_F(RouteGRPCLogsTest, EntriesAreLinesAtTheirLevelWithGRPCsPosition) {
  auto [logger, lines] = recordingLogger(0);
  RouteGRPCLogs(logger->Named("grpc"));
  // Opens gRPC's own filter fully, so that dropping the debug message is left to the logger.
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
  FdCapture stderrCapture(STDERR_FILENO, dir.path / "stderr");
  const char* file = "./src/core/ext/transport/chttp2/server/chttp2_server.cc";
  gpr_log_message(file, 1045, GPR_LOG_SEVERITY_ERROR, "No address added \x1b[31m\"peer\"\n");
  gpr_log_message(file, 7, GPR_LOG_SEVERITY_INFO, "info");
  gpr_log_message(file, 8, GPR_LOG_SEVERITY_DEBUG, "below the logger's level");
  // The temporary string lives until the end of this statement, so the pointer stays valid during
  // the call.
  gpr_log_message(file, 9, GPR_LOG_SEVERITY_ERROR, std::string(3 << 20, 'p').c_str());
  EXPECT_EQ(stderrCapture.Release(), "");

  ASSERT_EQ(lines->entries.size(), 3u);
  const Json first = Json::parse(lines->entries[0]);
  EXPECT_EQ(keysOf(first), (std::vector<std::string>{"level", "ts", "logger", "caller", "msg"}));
  EXPECT_EQ(first["level"], "[ERROR]");
  EXPECT_EQ(first["logger"], "[grpc]");
  EXPECT_EQ(first["caller"], "[server/chttp2_server.cc:1045]");
  // Parsing gives the message back unchanged, final line feed included, while the raw line checked
  // next holds only escapes, so the entry remains one line.
  EXPECT_EQ(first["msg"], "No address added \x1b[31m\"peer\"\n");
  EXPECT_NE(lines->entries[0].find("\\u001b[31m\\\"peer\\\"\\n"), std::string::npos)
      << lines->entries[0];
  EXPECT_EQ(Json::parse(lines->entries[1])["level"], "[INFO]");
  // Text from gRPC is cut like any caller's text, so a message of 3 MiB leaves only its head and a
  // note of its length.
  EXPECT_EQ(Json::parse(lines->entries[2])["msg"],
            std::string(kCallerTextLimit, 'p') + "... (3145728 bytes)");
}

// The Protocol Buffers runtime's complaints become JSON lines too: a text field with invalid
// UTF-8, which any caller can send, is the runtime's error, not a line on standard error.
TEST(RouteProtobufLogsTest, RuntimeEntriesAreLinesOfTheRoutedLogger) {
  TempDir dir;
  auto [logger, lines] = recordingLogger(0);
  RouteProtobufLogs(logger->Named("protobuf"));
  FdCapture stderrCapture(STDERR_FILENO, dir.path / "stderr");
  google::protobuf::Value value;  // string_value (3): a proto3 text field
  // The bytes are the tag of field 3 (3 * 8 + 2 = 26, or 0x1a), a length of 2 and two bytes that
  // are not UTF-8. Parsing fails, and the runtime logs the reason through the routed logger.
  EXPECT_FALSE(value.ParseFromString(std::string("\x1a\x02\xff\xfe", 4)));
  EXPECT_EQ(stderrCapture.Release(), "");
  ASSERT_EQ(lines->entries.size(), 1u);
  const Json entry = Json::parse(lines->entries[0]);
  EXPECT_EQ(entry["level"], "[ERROR]");
  EXPECT_EQ(entry["logger"], "[protobuf]");
  // Looks only for the phrase that matters, since the rest of the wording belongs to the runtime.
  EXPECT_NE(entry["msg"].get<std::string>().find("invalid UTF-8"), std::string::npos)
      << entry["msg"];
}

}  // namespace
}  // namespace dmzproxy::logger
