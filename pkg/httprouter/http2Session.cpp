/*
 * Turns the bytes of one HTTP/2 connection into whole requests and turns answers back into bytes,
 * with nghttp2 doing the framing. Receive runs nghttp2's callbacks, which build a Stream per
 * request, collect its fields and body, and then dispatch or refuse it at the end of a frame. An
 * answer passes through submit into nghttp2's queue, and TakeOutput drains that queue, pulling
 * body bytes through readBody. The streams share two counters, bufferedBody and heldHeaderBytes,
 * so code that takes or releases a stream's data must adjust them in the same step.
 */
#include "pkg/httprouter/http2Session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

namespace dmzproxy::httprouter::detail {

namespace {

// Header fields that HTTP/2 forbids in an answer.
bool connectionSpecific(std::string_view name) {
  // Content-Length is in this list because submit writes its own from the body's size; a handler's
  // value would stand beside it as a second one.
  return SameName(name, "Connection") || SameName(name, "Keep-Alive") ||
         SameName(name, "Proxy-Connection") || SameName(name, "Transfer-Encoding") ||
         SameName(name, "Upgrade") || SameName(name, "Content-Length");
}

// HTTP/2 requires field names in lower case. Only ASCII letters change, whatever the locale.
std::string lowerCase(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// nghttp2 holds a raw pointer to this object as its user data, so it must keep its address for as
// long as the session exists.
struct Http2Session::State {
  // A stream moves forward only: Arriving, Dispatched, Answered, or straight from Arriving to
  // Answered when it is refused. Input callbacks act on Arriving streams, Answer on Dispatched
  // ones.
  enum class Phase { Arriving, Dispatched, Answered };
  struct Stream {
    int32_t id = 0;
    Clock::time_point began;
    Phase phase = Phase::Arriving;
    std::string method, path, authority;
    Headers headers;
    std::string body;
    // Counts pseudo-header fields too, so a request with four of them has kMaxHeaderFields - 4
    // left for ordinary ones.
    size_t headerFields = 0;
    size_t headerBytes = 0;  // the fields kept, each at its bytes plus kHeaderFieldOverhead
    bool headersTooLarge = false;
    bool refused = false;  // answered before the request arrived whole
    // The answer, kept until nghttp2 has sent it.
    std::vector<std::string> fieldText;  // names and values the nghttp2 fields point into
    std::string answerBody;
    size_t sent = 0;
    Clock::time_point progressAt;  // when the answer was queued or last sent a frame
  };

  OnRequest onRequest;
  Now now;
  nghttp2_session* session = nullptr;
  std::map<int32_t, std::unique_ptr<Stream>> streams;
  size_t bufferedBody = 0;     // request body bytes held by all streams
  size_t heldHeaderBytes = 0;  // headerBytes of all streams (only arriving ones hold any)
  bool receiving = false;      // inside nghttp2_session_mem_recv
  std::exception_ptr failure;  // thrown inside a callback, rethrown once nghttp2 has returned

  Stream* find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }

  // Runs the body of a callback: an exception stops the session (a callback failure) and waits
  // for the call into nghttp2 to return, so that it never unwinds through nghttp2.
  template <typename Work>
  static int guard(void* self, Work work) {
    auto* state = static_cast<State*>(self);
    try {
      return work(*state);
    } catch (...) {
      state->failure = std::current_exception();
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  void rethrowFailure() {
    // The exchange empties `failure` before throwing, so one exception is reported once.
    if (failure) {
      std::rethrow_exception(std::exchange(failure, nullptr));
    }
  }

  // Zeroing headerBytes makes a repeated call harmless: when onHeader has dropped the fields and
  // refuse drops them again, the second call subtracts 0 from the shared counter.
  void dropHeaders(Stream& s) {
    heldHeaderBytes -= s.headerBytes;
    s.headerBytes = 0;
    s.headers = Headers();
  }

  // The earliest `time` of the streams in `phase`, if any.
  std::optional<Clock::time_point> earliest(Phase phase, Clock::time_point Stream::*time) const {
    std::optional<Clock::time_point> first;
    for (const auto& [id, s] : streams) {
      if (s->phase == phase && (!first || (*s).*time < *first)) {
        first = (*s).*time;
      }
    }
    return first;
  }

  bool waitsForWindow(const Stream& s) const {
    // A DATA frame draws on both the stream's and the connection's window, so one exhausted window
    // is enough to hold the answer back. An answer whose bytes have all been handed to nghttp2 is
    // not waiting.
    return s.phase == Phase::Answered && s.sent < s.answerBody.size() &&
           (nghttp2_session_get_stream_remote_window_size(session, s.id) <= 0 ||
            nghttp2_session_get_remote_window_size(session) <= 0);
  }

  void dropBody(Stream& s) {
    bufferedBody -= s.body.size();
    s.body.clear();
    s.body.shrink_to_fit();
  }

  // Answers with `status` before the request has arrived whole; the rest of it is dropped.
  void refuse(Stream& s, int status) {
    // The stream gives back its share of both counters before it is answered, which leaves room
    // for other streams. With no body in `res`, submit sends just a HEADERS frame holding the
    // status and a content-length of 0.
    dropBody(s);
    dropHeaders(s);
    s.refused = true;
    Response res;
    res.Status = status;
    submit(s, std::move(res));
  }

  void dispatch(Stream& s) {
    // Set before onRequest runs, because the handler may call Answer at once and Answer ignores a
    // stream in another phase.
    s.phase = Phase::Dispatched;
    Headers headers = std::move(s.headers);
    dropHeaders(s);
    // HTTP/2 clients name the host in ":authority". Copying it lets handlers read Host as they
    // would for HTTP/1.1; a Host field the client sent itself wins.
    if (!s.authority.empty() && !headers.Has("Host")) {
      headers.Add("Host", s.authority);
    }
    std::string body = std::move(s.body);
    bufferedBody -= body.size();
    Request req = NewRequest(std::move(s.method), std::move(s.path), std::move(headers), "HTTP/2.0",
                             std::move(body));
    onRequest(s.id, std::move(req));
  }

  void submit(Stream& s, Response res) {
    s.phase = Phase::Answered;
    s.progressAt = now();
    // A status that was left unset, or is negative, goes out as 200.
    const int status = res.Status <= 0 ? 200 : res.Status;
    s.fieldText.clear();
    s.fieldText.push_back(std::to_string(status));
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& [name, value] : res.Headers) {
      if (!connectionSpecific(name)) fields.emplace_back(lowerCase(name), value);
    }
    // 204 and 304 answers carry no body, so a length taken from res.Body would announce bytes that
    // never come.
    if (status != 204 && status != 304) {
      fields.emplace_back("content-length", std::to_string(res.Body.size()));
    }
    s.answerBody = status == 204 || status == 304 ? std::string() : std::move(res.Body);
    s.sent = 0;
    // fieldText becomes the status followed by name, value, name, value: a 200 with one field and
    // the body "answer" gives "200", "x-got", its value, "content-length", "6". All strings must
    // be in place before `nva` is built, since a later push_back could move them and leave its
    // pointers dangling.
    for (auto& [name, value] : fields) {
      s.fieldText.push_back(std::move(name));
      s.fieldText.push_back(std::move(value));
    }
    std::vector<nghttp2_nv> nva;
    auto field = [](const std::string& name, const std::string& value) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                        value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    static const std::string kStatus = ":status";
    // Pseudo-header fields must come before the ordinary ones.
    nva.push_back(field(kStatus, s.fieldText[0]));
    for (size_t i = 1; i + 1 < s.fieldText.size(); i += 2) {
      nva.push_back(field(s.fieldText[i], s.fieldText[i + 1]));
    }
    nghttp2_data_provider provider{};
    provider.read_callback = &State::readBody;
    // Without a provider nghttp2 ends the stream on the HEADERS frame; with one, readBody ends it
    // on the last DATA frame.
    nghttp2_submit_response(session, s.id, nva.data(), nva.size(),
                            s.answerBody.empty() ? nullptr : &provider);
  }

  static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* self) {
    Stream* s = static_cast<State*>(self)->find(id);
    if (s == nullptr) {
      // This code makes nghttp2 reset the one stream and keep the session going.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    // `length` is what nghttp2 can take now. If it offers 16,384 bytes each time, a body of
    // 100,000 goes out as six full pieces and a last one of 1,696, which also carries the EOF
    // flag.
    const size_t n = std::min(length, s->answerBody.size() - s->sent);
    std::memcpy(buf, s->answerBody.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->answerBody.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    return guard(self, [&](State& state) {
      // Trailers also arrive as HEADERS, but in another category. Creating a Stream for them would
      // replace the request in progress and leave its bytes in the shared counters for good.
      if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
        return 0;
      }
      auto s = std::make_unique<Stream>();
      s->id = frame->hd.stream_id;
      s->began = state.now();
      state.streams[s->id] = std::move(s);
      return 0;
    });
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t nameLength, const uint8_t* value, size_t valueLength, uint8_t,
                      void* self) {
    return guard(self, [&](State& state) {
      Stream* s = state.find(frame->hd.stream_id);
      if (s == nullptr || s->phase != Phase::Arriving || s->headersTooLarge) {
        return 0;
      }
      // nghttp2 bounds no header block of its own: count here, keep nothing past the bounds.
      const size_t cost = nameLength + valueLength + kHeaderFieldOverhead;
      // The sums are checked before the field is added, so the counters never pass their bounds.
      // The connection-wide bound hits the stream whose field would cross it, even if that stream
      // is small.
      if (++s->headerFields > kMaxHeaderFields || s->headerBytes + cost > kMaxHeaderBytes ||
          state.heldHeaderBytes + cost > kMaxConnectionHeaderBytes) {
        // The flag makes the remaining fields of the block pass unkept; onFrame sends the 431 once
        // the block has ended.
        s->headersTooLarge = true;
        state.dropHeaders(*s);
        return 0;
      }
      s->headerBytes += cost;
      state.heldHeaderBytes += cost;
      const std::string_view n(reinterpret_cast<const char*>(name), nameLength);
      std::string v(reinterpret_cast<const char*>(value), valueLength);
      // Other pseudo-header fields, such as ":scheme", have been counted above but are not kept.
      if (n == ":method") {
        s->method = std::move(v);
      } else if (n == ":path") {
        s->path = std::move(v);
      } else if (n == ":authority") {
        s->authority = std::move(v);
      } else if (!n.empty() && n[0] != ':') {
        s->headers.Add(std::string(n), std::move(v));
      }
      return 0;
    });
  }

  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t length,
                    void* self) {
    return guard(self, [&](State& state) {
      Stream* s = state.find(id);
      if (s == nullptr || s->phase != Phase::Arriving) {
        return 0;  // the rest of a refused request
      }
      // The chunk that would cross the bound costs its own stream the refusal. With a bound of 10
      // and another stream holding 7, a chunk of 4 makes 11, so this stream gets 413 and the other
      // goes on.
      if (s->body.size() + length > kMaxBodyBytes || state.bufferedBody + length > kMaxBodyBytes) {
        state.refuse(*s, 413);
        return 0;
      }
      s->body.append(reinterpret_cast<const char*>(data), length);
      state.bufferedBody += length;
      return 0;
    });
  }

  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    return guard(self, [&](State& state) {
      if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) {
        return 0;
      }
      Stream* s = state.find(frame->hd.stream_id);
      // onData may have refused the stream during this very frame; its END_STREAM flag must then
      // not dispatch it.
      if (s == nullptr || s->phase != Phase::Arriving) {
        return 0;
      }
      if (frame->hd.type == NGHTTP2_HEADERS) {
        if (s->headersTooLarge) {
          state.refuse(*s, 431);
          return 0;
        }
        const std::string declared = s->headers.Get("Content-Length");
        size_t length = 0;
        const auto [end, error] =
            std::from_chars(declared.data(), declared.data() + declared.size(), length);
        // Checking the declared length here refuses a large upload before its body arrives. A
        // number too big for size_t sets `error` and gets 413 as well.
        if (!declared.empty() && (error != std::errc() || length > kMaxBodyBytes)) {
          state.refuse(*s, 413);
          return 0;
        }
      }
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        state.dispatch(*s);
      }
      return 0;
    });
  }

  // Each frame of an answer is progress. Once a refusal has gone out, the rest of the request is
  // not wanted: the stream is reset, so that a client that never ends its request cannot keep
  // the stream open.
  static int onFrameSent(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) {
      return 0;
    }
    auto* state = static_cast<State*>(self);
    Stream* s = state->find(frame->hd.stream_id);
    if (s == nullptr) {
      return 0;
    }
    s->progressAt = state->now();
    // The reset waits until END_STREAM has gone out, since an earlier one could cut the answer
    // short. NO_ERROR tells the client to stop sending without treating the answer as failed.
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && s->refused &&
        nghttp2_session_get_stream_remote_close(session, s->id) == 0) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* self) {
    auto* state = static_cast<State*>(self);
    // Runs for finished and reset streams alike. The counters are settled before the erase, as the
    // sizes are lost with the Stream.
    if (Stream* s = state->find(id)) {
      state->dropBody(*s);
      state->dropHeaders(*s);
      state->streams.erase(id);
    }
    return 0;
  }
};

Http2Session::Http2Session(std::unique_ptr<State> state) : state(std::move(state)) {}

Http2Session::~Http2Session() {
  // The session goes first, while the State its user data points to still exists.
  if (state->session != nullptr) {
    nghttp2_session_del(state->session);
  }
}

Result<std::unique_ptr<Http2Session>> Http2Session::New(OnRequest onRequest, Now now) {
  auto state = std::make_unique<State>();
  state->onRequest = std::move(onRequest);
  state->now = std::move(now);
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0 || nghttp2_option_new(&option) != 0) {
    // The callbacks may exist when only the option failed to allocate.
    nghttp2_session_callbacks_del(callbacks);
    return Status::Error("http2: out of memory");
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &State::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &State::onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &State::onData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &State::onFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &State::onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &State::onFrameSent);
  nghttp2_option_set_stream_reset_rate_limit(option, kStreamResetBurst, kStreamResetRate);
  // The pointer stays valid after `state` is moved into the Http2Session, because the move hands
  // over ownership and not the object. nghttp2 copies the callbacks and options, so both can be
  // freed right after.
  const int rc = nghttp2_session_server_new2(&state->session, callbacks, state.get(), option);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_option_del(option);
  if (rc != 0) {
    return Status::Error(std::string("http2: ") + nghttp2_strerror(rc));
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderBytes)},
  };
  // These limits are queued here and leave with the first TakeOutput. The header list size is
  // advisory to the client, so onHeader enforces it.
  nghttp2_submit_settings(state->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  return std::unique_ptr<Http2Session>(new Http2Session(std::move(state)));
}

Status Http2Session::Receive(const uint8_t* data, size_t size) {
  state->receiving = true;
  const ssize_t rc = nghttp2_session_mem_recv(state->session, data, size);
  // Cleared before rethrowFailure, which may throw and would otherwise leave TakeOutput refusing
  // for good. The stored exception also takes precedence over nghttp2's general callback error.
  state->receiving = false;
  state->rethrowFailure();
  if (rc < 0) {
    return Status::Error(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rc)));
  }
  return OkStatus();
}

Status Http2Session::TakeOutput(std::string& out, size_t max) {
  if (state->receiving) {
    return Status::Error("http2: output taken from within a receive callback");
  }
  // `max` is checked between chunks, and bytes already in `out` count. With a max of 20,000 and
  // chunks of 16,393, two are appended and `out` ends at 32,786.
  while (out.size() < max) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(state->session, &data);
    state->rethrowFailure();
    if (n < 0) {
      return Status::Error(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
    }
    if (n == 0) {
      break;
    }
    // Copied at once, because nghttp2 may reuse the buffer on its next send call.
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  return OkStatus();
}

void Http2Session::Answer(int32_t stream, Response response) {
  State::Stream* s = state->find(stream);
  // A second answer is dropped too: replacing answerBody halfway would leave `sent` pointing into
  // a different body.
  if (s == nullptr || s->phase != State::Phase::Dispatched) {
    return;
  }
  state->submit(*s, std::move(response));
}

bool Http2Session::Alive() const {
  return nghttp2_session_want_read(state->session) != 0 ||
         nghttp2_session_want_write(state->session) != 0;
}

size_t Http2Session::OpenStreams() const { return state->streams.size(); }

size_t Http2Session::BusyStreams() const {
  // Arriving and dispatched streams count as busy, since waitsForWindow is true for answered ones
  // alone.
  return static_cast<size_t>(
      std::count_if(state->streams.begin(), state->streams.end(),
                    [&](const auto& entry) { return !state->waitsForWindow(*entry.second); }));
}

std::optional<Http2Session::Clock::time_point> Http2Session::OldestIncomplete() const {
  // `began` is set once, so a client that trickles its request in does not appear any younger.
  return state->earliest(State::Phase::Arriving, &State::Stream::began);
}

std::optional<Http2Session::Clock::time_point> Http2Session::OldestStalledAnswer() const {
  return state->earliest(State::Phase::Answered, &State::Stream::progressAt);
}

}  // namespace dmzproxy::httprouter::detail
