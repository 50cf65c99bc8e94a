/*
 * Speaks HTTP/2 to the gateway directly, so that a test decides how many reply bytes the server
 * may send on each stream. Test threads submit requests, window updates and resets, while a reader
 * thread feeds received bytes to the same nghttp2 session. The session is not thread-safe, so both
 * sides use it, and the stream map, only under mu. The static callbacks run inside those session
 * calls with mu already held, and so must not lock it. What they learn goes into a stream's
 * outcome, on which the Wait methods sleep.
 */
#include "pkg/gateway/testUnreadCaller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace dmzproxy::gateway::testing {

namespace {

std::string percentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Needs two characters after the sign. In "a%20b" the sign at 1 takes "20", adds a space and
    // moves on to "b"; a cut-off "%2" at the end is kept as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The result only points at name and value, so both must live until the request is submitted;
// nghttp2 copies them then, as no no-copy flag is set.
nghttp2_nv field(const char* name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), std::strlen(name),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

UnreadCaller::UnreadCaller(int port) {
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    std::perror("UnreadCaller: connect");
    std::abort();
  }
  nghttp2_session_callbacks* callbacks;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &UnreadCaller::onHeader);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &UnreadCaller::onStreamClose);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &UnreadCaller::onData);
  // A stream's window opens only by Open; the connection's is given back in onData.
  nghttp2_option* options;
  nghttp2_option_new(&options);
  nghttp2_option_set_no_auto_window_update(options, 1);
  nghttp2_session_client_new2(&session, callbacks, this, options);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  // With an initial window of 0 the server may send headers but no message bytes until Open grants
  // some. HTTP/2 flow control covers DATA frames alone.
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}};
  // Held while the thread starts, so the reader cannot touch the session before the settings are
  // out.
  std::lock_guard<std::mutex> hold(mu);
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);
  flush();
  reader = std::thread([this] { readLoop(); });
}

UnreadCaller::~UnreadCaller() {
  // The order matters: Close wakes the reader from recv, join waits until it has let go of the
  // session and fd, and only then are both released.
  Close();
  reader.join();
  close(fd);
  nghttp2_session_del(session);
}

int32_t UnreadCaller::Call(const std::string& path, const std::string& message) {
  // The gRPC message prefix: a zero byte for uncompressed, then the length in big-endian order. A
  // 3-byte message gives 00 00 00 00 03 and a body of 8 bytes.
  std::string body(5, '\0');
  const uint32_t length = htonl(static_cast<uint32_t>(message.size()));
  std::memcpy(&body[1], &length, 4);
  body += message;
  const std::string method = "POST", scheme = "http", authority = "localhost",
                    type = "application/grpc", te = "trailers";
  const nghttp2_nv fields[] = {field(":method", method),    field(":scheme", scheme),
                               field(":path", path),        field(":authority", authority),
                               field("content-type", type), field("te", te)};
  std::lock_guard<std::mutex> hold(mu);
  nghttp2_data_provider provider{};
  provider.read_callback = &UnreadCaller::readBody;
  const int32_t id = nghttp2_submit_request(session, nullptr, fields, 6, &provider, nullptr);
  // Stored before flush, which makes nghttp2 fetch the body through readBody. The lock keeps the
  // reader thread from flushing in between.
  streams[id].body = std::move(body);
  flush();
  return id;
}

void UnreadCaller::Open(int32_t stream, int32_t bytes) {
  std::lock_guard<std::mutex> hold(mu);
  // Adds to what was granted before. The 5-byte prefix counts too, so a 10-byte message needs 15.
  nghttp2_submit_window_update(session, NGHTTP2_FLAG_NONE, stream, bytes);
  flush();
}

void UnreadCaller::Cancel(int32_t stream) {
  std::lock_guard<std::mutex> hold(mu);
  nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
  flush();
}

void UnreadCaller::Close() {
  std::lock_guard<std::mutex> hold(mu);
  if (!closed) {
    closed = true;
    // Shuts down without closing: recv in the reader returns, while the descriptor number stays
    // taken until the destructor has joined the thread.
    shutdown(fd, SHUT_RDWR);
  }
}

UnreadCaller::Outcome UnreadCaller::Of(int32_t stream) const {
  std::lock_guard<std::mutex> hold(mu);
  auto it = streams.find(stream);
  // A stream that has had no call gives a default Outcome.
  return it == streams.end() ? Outcome{} : it->second.outcome;
}

bool UnreadCaller::waitFor(int32_t stream, std::chrono::milliseconds timeout,
                           bool (*done)(const Outcome&)) const {
  std::unique_lock<std::mutex> hold(mu);
  return changed.wait_for(hold, timeout, [&] {
    auto it = streams.find(stream);
    // done is a plain function pointer, so the callers' lambdas cannot capture. A stream not in
    // the map counts as not done.
    return it != streams.end() && done(it->second.outcome);
  });
}

bool UnreadCaller::WaitHeaders(int32_t stream, std::chrono::milliseconds timeout) const {
  return waitFor(stream, timeout, [](const Outcome& o) { return o.Headers; });
}

bool UnreadCaller::WaitStatus(int32_t stream, std::chrono::milliseconds timeout) const {
  return waitFor(stream, timeout, [](const Outcome& o) { return o.Code.has_value(); });
}

// Call with mu held. It also sends what nghttp2 queues by itself, such as settings
// acknowledgements and window updates.
void UnreadCaller::flush() {
  const uint8_t* data;
  for (ssize_t n; !closed && (n = nghttp2_session_mem_send(session, &data)) > 0;) {
    for (ssize_t off = 0; off < n;) {
      // send may take only a part: of 100 bytes it may take 60, and the next round sends the other
      // 40. The data stays valid only until the next mem_send. MSG_NOSIGNAL turns a broken
      // connection into an error instead of a signal that ends the process.
      const ssize_t wrote = send(fd, data + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (wrote <= 0) {
        return;
      }
      off += wrote;
    }
  }
}

void UnreadCaller::readLoop() {
  std::vector<uint8_t> buffer(64 * 1024);
  for (;;) {
    // Waits without the lock, so that other threads can submit calls while nothing arrives.
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    std::lock_guard<std::mutex> hold(mu);
    if (n <= 0) {
      closed = true;
      changed.notify_all();
      return;
    }
    nghttp2_session_mem_recv(session, buffer.data(), static_cast<size_t>(n));
    flush();
    changed.notify_all();
  }
}

int UnreadCaller::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                           size_t nameLength, const uint8_t* value, size_t valueLength, uint8_t,
                           void* self) {
  auto* caller = static_cast<UnreadCaller*>(self);
  Outcome& outcome = caller->streams[frame->hd.stream_id].outcome;
  const std::string key(reinterpret_cast<const char*>(name), nameLength);
  const std::string text(reinterpret_cast<const char*>(value), valueLength);
  // Runs once per header field, for leading headers and trailers alike, so a reply that consists
  // of trailers alone sets this too.
  outcome.Headers = true;
  if (key == "grpc-status") {
    outcome.Code = std::atoi(text.c_str());
  } else if (key == "grpc-message") {
    outcome.Message = percentDecoded(text);
  }
  return 0;
}

int UnreadCaller::onStreamClose(nghttp2_session*, int32_t stream, uint32_t, void* self) {
  Outcome& outcome = static_cast<UnreadCaller*>(self)->streams[stream].outcome;
  // A stream that closes without a grpc-status, as after a reset, gets -1, which is no gRPC code,
  // so that Code still tells it has ended. A status already received is kept.
  if (!outcome.Code) {
    outcome.Code = -1;
  }
  return 0;
}

int UnreadCaller::onData(nghttp2_session* session, uint8_t, int32_t, const uint8_t*, size_t length,
                         void*) {
  // Gives back the connection's window only. Otherwise the bytes of all streams together would use
  // it up, and streams with room of their own would stop as well.
  nghttp2_session_consume_connection(session, length);
  return 0;
}

ssize_t UnreadCaller::readBody(nghttp2_session*, int32_t stream, uint8_t* out, size_t length,
                               uint32_t* flags, nghttp2_data_source*, void* self) {
  Stream& s = static_cast<UnreadCaller*>(self)->streams[stream];
  // nghttp2 asks for as much as fits now, and sent remembers the place. With a length of 16384, a
  // 20000-byte body goes out as 16384 and then 3616 bytes, and the second piece ends the request.
  const size_t n = std::min(length, s.body.size() - s.sent);
  std::memcpy(out, s.body.data() + s.sent, n);
  s.sent += n;
  if (s.sent == s.body.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return static_cast<ssize_t>(n);
}

}  // namespace dmzproxy::gateway::testing
