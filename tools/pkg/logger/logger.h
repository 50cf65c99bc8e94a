#pragma once

// Logger: the structured, levelled JSON-lines logger of the process. One JSON object per line:
//   {"level":"[INFO]","ts":"[2025-03-14 09:26:53.042+03:00]","logger":"[DoServiceRegister]",
//    "caller":"[proxyFleet/healthCheck.cpp:42]","msg":"...", <context pairs>}
// Thread-safe: any thread may log at any time; each entry reaches each sink in one write, so lines
// of different threads never mix. Child loggers (Named, With) share the parent's sinks.
// Fatal writes the entry, flushes every sink and ends the process with _exit(1).

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "pkg/utils/status.h"

namespace dmzproxy::logger {

// Levels as configured: -1 debug, 0 info, 1 warn, 2 error, 3 dpanic, 4 panic, 5 fatal.
enum class Level : int8_t {
  Debug = -1,
  Info = 0,
  Warn = 1,
  Error = 2,
  DPanic = 3,
  Panic = 4,
  Fatal = 5,
};

// "DEBUG", "INFO", ... "FATAL"; any other number as "LEVEL(%d)".
std::string LevelName(int8_t level);

// One key-value pair of context. Texts are JSON strings, integers and booleans JSON numbers and
// booleans, durations seconds as a JSON number, null an absent value.
struct Field {
  using Value = std::variant<std::nullptr_t, std::string, int64_t, uint64_t, double, bool>;
  std::string Key;
  Value Val;
};

inline Field String(std::string key, std::string value) {
  return {std::move(key), std::move(value)};
}
inline Field Int(std::string key, int64_t value) { return {std::move(key), value}; }
inline Field Uint(std::string key, uint64_t value) { return {std::move(key), value}; }
inline Field Bool(std::string key, bool value) { return {std::move(key), value}; }
inline Field Null(std::string key) { return {std::move(key), nullptr}; }
// A duration, written as seconds.
inline Field Seconds(std::string key, double seconds) { return {std::move(key), seconds}; }
// An error, written as its text (null for ok).
Field Err(std::string key, const Status& status);

// A sink receives complete entries, one call per entry, each ending with "\n".
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes the whole entry with one write. An error is reported by the logger on stderr.
  virtual Status Write(std::string_view entry) = 0;
  virtual Status Sync() { return OkStatus(); }
};

// The file sink: appends to `path`, creating its folder (0777) and the file (0644) when missing,
// and re-opens the path when it no longer names the file (log rotation). Thread-safe.
Result<std::unique_ptr<Sink>> NewFileWriter(const std::string& path);

struct LoggerSettings {
  int8_t Level = 0;
  std::string UDPAddress;  // "host:port" of a UDP sink; empty: none
  bool WriteToFile = false;
  std::string FilePath;
};

// A format text with the caller's position, taken where the logging call is written.
template <typename... Args>
struct Format {
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval Format(const S& text, std::source_location loc = std::source_location::current())
      : Text(text), Loc(loc) {}
  fmt::format_string<Args...> Text;
  std::source_location Loc;
};

class Logger;
using LoggerPtr = std::shared_ptr<const Logger>;

class Logger final : public std::enable_shared_from_this<Logger> {
 public:
  // A logger writing to `sinks` in order, at `level` and above. Never fails.
  Logger(int8_t level, std::vector<std::unique_ptr<Sink>> sinks);

  // A child that writes "logger":"[name]" on every line; under a named logger the name is
  // "parent.name". Shares this logger's sinks, level and context.
  LoggerPtr Named(std::string name) const;
  // A child whose lines carry `fields` after the message, after the parent's own.
  LoggerPtr With(std::vector<Field> fields) const;

  bool Enabled(Level level) const;

  // Messages: fmt-style templates ("serve inner {} on {}"), filled when arguments are given.
  template <typename... Args>
  void Debug(Format<std::type_identity_t<Args>...> f, Args&&... args) const {
    log(Level::Debug, f.Loc, f.Text, {}, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Info(Format<std::type_identity_t<Args>...> f, Args&&... args) const {
    log(Level::Info, f.Loc, f.Text, {}, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warn(Format<std::type_identity_t<Args>...> f, Args&&... args) const {
    log(Level::Warn, f.Loc, f.Text, {}, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Error(Format<std::type_identity_t<Args>...> f, Args&&... args) const {
    log(Level::Error, f.Loc, f.Text, {}, std::forward<Args>(args)...);
  }
  // Writes, flushes every sink, and ends the process with exit status 1. Never returns.
  template <typename... Args>
  [[noreturn]] void Fatal(Format<std::type_identity_t<Args>...> f, Args&&... args) const {
    log(Level::Fatal, f.Loc, f.Text, {}, std::forward<Args>(args)...);
    exitAfterFatal();
  }

  // The same with pairs given with the call, written after the logger's own context.
  template <typename... Args>
  void LogWith(Level level, std::vector<Field> fields, Format<std::type_identity_t<Args>...> f,
               Args&&... args) const {
    log(level, f.Loc, f.Text, std::move(fields), std::forward<Args>(args)...);
    if (level == Level::Fatal) exitAfterFatal();
  }

  // Flushes every sink; errors are returned, not reported.
  Status Sync() const;

  // Writes an already-formatted message. For adapters; prefer the forms above.
  void Write(Level level, const std::source_location& loc, std::string_view message,
             const std::vector<Field>& fields) const;
  // The same with the caller given as a source path and line (another library's position).
  void WriteAt(Level level, std::string_view file, uint32_t line, std::string_view message,
               const std::vector<Field>& fields) const;

 private:
  struct Shared;
  Logger(std::shared_ptr<Shared> shared, std::string name, std::vector<Field> context);

  template <typename... Args>
  void log(Level level, const std::source_location& loc, fmt::format_string<Args...> text,
           std::vector<Field> fields, Args&&... args) const {
    if (!Enabled(level)) return;
    if constexpr (sizeof...(Args) == 0) {
      const fmt::string_view plain = text;
      Write(level, loc, std::string_view(plain.data(), plain.size()), fields);
    } else {
      Write(level, loc, fmt::format(text, std::forward<Args>(args)...), fields);
    }
  }
  [[noreturn]] void exitAfterFatal() const;

  std::shared_ptr<Shared> shared;  // sinks and level, common to a logger and its children
  std::string name;
  std::vector<Field> context;
};

// The process logger: standard output, then the UDP sink when an address is given, then the file
// sink when WriteToFile. Errors: "empty logs file path"; the UDP or file opening error.
Result<LoggerPtr> NewLogger(const LoggerSettings& settings);

}  // namespace dmzproxy::logger
