#pragma once

// PanicRecover: contains any exception thrown by the rest of an HTTP request's chain. It answers
// the request with status 500 and writes one JSON line about the exception (the panic line) to a
// file descriptor, standard output in the service. Thread-safe; holds no state.
//
// The panic line, one JSON object, written with one write(2) and ending with "\n":
//   {"time":"2025-03-14T09:26:53.042123456+03:00","level":"ERROR","prefix":"httprouter",
//    "file":"panicRecover.cpp","line":98,"message":"[PANIC RECOVER] boom thread 4242 ...\n"}
// "time" is local time with nanoseconds; "file" and "line" are the position of the write;
// "message" is "[PANIC RECOVER] %v %s\n" with the exception's text and a stack trace of the
// handling thread cut to 4096 bytes. The trace is taken where the exception is caught (the throw
// site's frames are gone by then), and only of that thread: C++ offers no trace of other threads.

#include <unistd.h>

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/httprouter/message.h"

namespace dmzproxy::middlewares {

// The body of the reply after a caught exception: {"code":500,"message":"Internal Server Error"}.
struct panicMessage {
  int Code = 500;
  std::string Message = "Internal Server Error";
};

// Runs `next`. When it throws, writes the panic line to `lineFd` and answers `res` with status 500
// and panicMessage as JSON ("application/json; charset=UTF-8", indented by two blanks when
// `indentJSON`, ending with "\n"). The reply's headers set before the exception stay. A failed
// write of the line is dropped. Never throws.
void PanicRecover(httprouter::Response& res, bool indentJSON, const std::function<void()>& next,
                  int lineFd = STDOUT_FILENO);

namespace detail {

// The text of a caught exception: what() of a std::exception, a thrown text as it is, otherwise
// "exception of type T".
std::string PanicText(const std::exception_ptr& panic);

// The panic line for `message` as written at `file`:`line` at time `at`.
std::string PanicLine(std::chrono::system_clock::time_point at, std::string_view file, int line,
                      std::string_view message);

// A stack trace of the calling thread, at most `limit` bytes.
std::string StackTrace(size_t limit);

}  // namespace detail

}  // namespace dmzproxy::middlewares
