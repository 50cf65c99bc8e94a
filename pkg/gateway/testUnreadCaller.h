#pragma once

// Test-only: a gRPC caller over HTTP/2 (nghttp2 over one loopback connection) that reads no
// reply unless told to: its streams' flow-control window is 0, so the server can send headers and
// a status but not one byte of a message until Open lets that many bytes of a stream's reply
// through. It reads all the server sends, gives the connection's window back as it does, and
// acknowledges its settings and pings, so that the server is never kept waiting otherwise.
// Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nghttp2/nghttp2.h>

namespace dmzproxy::gateway::testing {

class UnreadCaller final {
 public:
  // What a stream has received so far. `Code` is set once the stream has its gRPC status; a
  // stream reset without one gets -1.
  struct Outcome {
    bool Headers = false;
    std::optional<int> Code;
    std::string Message;  // grpc-message, decoded
  };

  // Connects to 127.0.0.1:`port`. Aborts the test program when it cannot.
  explicit UnreadCaller(int port);
  ~UnreadCaller();
  UnreadCaller(const UnreadCaller&) = delete;
  UnreadCaller& operator=(const UnreadCaller&) = delete;

  // Starts a call of `path` with `message` (the request's bytes) and ends its request; returns
  // the stream's id.
  int32_t Call(const std::string& path, const std::string& message);
  // Opens `stream`'s window by `bytes`: the server may send that many more of its reply.
  void Open(int32_t stream, int32_t bytes);
  // Resets `stream` with CANCEL.
  void Cancel(int32_t stream);
  // Closes the connection: the caller is gone.
  void Close();

  Outcome Of(int32_t stream) const;
  // The caller's socket, for looking at its connection.
  int Socket() const { return fd; }
  // Waits until `stream` has response headers / a status; false on timeout.
  bool WaitHeaders(int32_t stream, std::chrono::milliseconds timeout) const;
  bool WaitStatus(int32_t stream, std::chrono::milliseconds timeout) const;

 private:
  struct Stream {
    std::string body;  // the framed request
    size_t sent = 0;
    Outcome outcome;
  };

  void flush();  // Requires: mu held.
  void readLoop();
  bool waitFor(int32_t stream, std::chrono::milliseconds timeout,
               bool (*done)(const Outcome&)) const;

  // The session's callbacks, with this object as their user data.
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t nameLength, const uint8_t* value, size_t valueLength, uint8_t flags,
                      void* self);
  static int onStreamClose(nghttp2_session*, int32_t stream, uint32_t error, void* self);
  static int onData(nghttp2_session* session, uint8_t flags, int32_t stream, const uint8_t* data,
                    size_t length, void* self);
  static ssize_t readBody(nghttp2_session*, int32_t stream, uint8_t* out, size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void* self);

  int fd = -1;
  mutable std::mutex mu;  // guards everything below, the session included
  mutable std::condition_variable changed;
  nghttp2_session* session = nullptr;
  std::map<int32_t, Stream> streams;
  bool closed = false;
  std::thread reader;
};

}  // namespace dmzproxy::gateway::testing
