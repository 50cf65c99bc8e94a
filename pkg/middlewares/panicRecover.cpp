/*
 * Runs a request's handler and turns an exception from it into a log line and a 500 reply. The
 * exception's text and a stack trace go through jsonString into one line for a file descriptor.
 * The reply is built after that in a try of its own, so a failure while describing the exception
 * does not cost the client its answer.
 */
#include "pkg/middlewares/panicRecover.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dmzproxy::middlewares {

namespace {

constexpr size_t kTraceLimit = 4096;

// Gives the text with its quotes and escapes. Invalid UTF-8 is replaced, as a plain dump would
// throw on it and lose the line.
std::string jsonString(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// "2006-01-02T15:04:05.123456789+07:00", or "...Z" at offset zero.
std::string localTime(std::chrono::system_clock::time_point at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  // floor, not truncation, keeps the fraction from going negative before 1970: -0.5 s gives second
  // -1 and 500000000 ns.
  const std::time_t seconds =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(ns).count());
  const long fraction = static_cast<long>((ns - std::chrono::seconds(seconds)).count());
  std::tm tm{};
  localtime_r(&seconds, &tm);
  std::string zone = "Z";
  if (tm.tm_gmtoff != 0) {
    // The sign is written apart, so the division works on a positive number: -10800 gives -03:00
    // and 19800 gives +05:30.
    const long offset = tm.tm_gmtoff < 0 ? -tm.tm_gmtoff : tm.tm_gmtoff;
    zone =
        fmt::format("{}{:02}:{:02}", tm.tm_gmtoff < 0 ? '-' : '+', offset / 3600, offset / 60 % 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}{}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction, zone);
}

// Writes all of `line`; a single write(2) unless the descriptor takes it in parts.
void writeLine(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

namespace detail {

// Rethrows to sort the exception by type; `panic` must hold one, since rethrowing a null pointer
// is undefined.
std::string PanicText(const std::exception_ptr& panic) {
  try {
    std::rethrow_exception(panic);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? s : "";
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) {
      return "exception of unknown type";
    }
    int rc = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &rc), &std::free);
    return std::string("exception of type ") + (rc == 0 && name ? name.get() : type->name());
  }
}

std::string PanicLine(std::chrono::system_clock::time_point at, std::string_view file, int line,
                      std::string_view message) {
  // jsonString brings its own quotes for file and message, so their placeholders have none.
  return fmt::format(
      R"({{"time":"{}","level":"ERROR","prefix":"httprouter","file":{},"line":{},"message":{}}})"
      "\n",
      localTime(at), jsonString(file), line, jsonString(message));
}

std::string StackTrace(size_t limit) {
  void* frames[64];
  const int depth = ::backtrace(frames, 64);
  std::string trace = fmt::format("thread {} (where the exception was caught):\n",
                                  static_cast<long>(::syscall(SYS_gettid)));
  // One free releases the array and its strings together. Null, as when memory runs out, falls
  // back to raw addresses.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, depth),
                                                       &std::free);
  for (int i = 0; i < depth && trace.size() < limit; ++i) {
    trace += symbols ? symbols.get()[i] : fmt::format("{}", frames[i]);
    trace += '\n';
  }
  // The last frame may run past the limit, and a limit shorter than the first line cuts that line
  // too.
  if (trace.size() > limit) {
    trace.resize(limit);
  }
  return trace;
}

}  // namespace detail

void PanicRecover(httprouter::Response& res, bool indentJSON, const std::function<void()>& next,
                  int lineFd) {
  try {
    // An empty `next` throws std::bad_function_call here and is answered like other exceptions.
    next();
    return;
  } catch (...) {
    try {
      const std::string message =
          fmt::format("[PANIC RECOVER] {} {}\n", detail::PanicText(std::current_exception()),
                      detail::StackTrace(kTraceLimit));
      writeLine(lineFd, detail::PanicLine(std::chrono::system_clock::now(), "panicRecover.cpp",
                                          __LINE__, message));
    } catch (...) {
      // Out of memory while describing the exception: the reply below still goes out.
    }
  }
  try {
    const panicMessage body;
    nlohmann::ordered_json json{{"code", body.Code}, {"message", body.Message}};
    res.Status = 500;
    res.SetContent(json.dump(indentJSON ? 2 : -1) + "\n", "application/json; charset=UTF-8");
  } catch (...) {
    // If the body cannot be built, the status alone still tells of the failure.
    res.Status = 500;
  }
}

}  // namespace dmzproxy::middlewares
