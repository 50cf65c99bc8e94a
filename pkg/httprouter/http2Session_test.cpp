#include "pkg/httprouter/http2Session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/httprouter/server.h"

namespace dmzproxy::httprouter::detail {
namespace {

// How the client of a Pair uses flow control.
struct ClientWindows {
  std::optional<uint32_t> Initial;  // SETTINGS_INITIAL_WINDOW_SIZE, when given
  bool Withheld = false;            // never sends WINDOW_UPDATE of its own
};

// An nghttp2 client joined to an Http2Session in memory: what one sends, the other receives.
// The server answers every request at once, from within Receive: 204 for /healthCheck, 100,000
// bytes for /big, "answer" otherwise; `beforeAnswer` runs first when set.
class Pair {
 public:
  struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
    bool closed = false;
  };

  explicit Pair(ClientWindows windows = {}) {
    auto made = Http2Session::New(
        [this](int32_t id, httprouter::Request req) {
          requests.push_back(req);
          if (beforeAnswer) {
            beforeAnswer();
          }
          Response res;
          res.Status = req.Path == "/healthCheck" ? 204 : 200;
          res.Headers.Add("X-Got", req.Method + " " + req.Path + " " + req.Version + " " +
                                       req.Headers.Get("Host") + " " +
                                       std::to_string(req.Body.size()));
          res.Headers.Add("Connection", "keep-alive");  // never sent over HTTP/2
          if (res.Status != 204) {
            res.Body = req.Path == "/big" ? std::string(100000, 'b') : "answer";
          }
          server->Answer(id, std::move(res));
        },
        [this] { return clock; });
    EXPECT_TRUE(made.ok());
    server = std::move(*made);

    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks,
        [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
           const uint8_t* value, size_t valueLength, uint8_t, void* self) {
          Answer& a = static_cast<Pair*>(self)->answers[frame->hd.stream_id];
          const std::string n(reinterpret_cast<const char*>(name), nameLength);
          const std::string v(reinterpret_cast<const char*>(value), valueLength);
          if (n == ":status") {
            a.status = std::stoi(v);
          } else {
            a.headers[n] = v;
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks,
        [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t length, void* self) {
          static_cast<Pair*>(self)->answers[id].body.append(reinterpret_cast<const char*>(data),
                                                            length);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, int32_t id, uint32_t, void* self) {
          static_cast<Pair*>(self)->answers[id].closed = true;
          return 0;
        });
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_max_send_header_block_length(option, 1024 * 1024);
    nghttp2_option_set_no_auto_window_update(option, windows.Withheld ? 1 : 0);
    nghttp2_session_client_new2(&client, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    std::vector<nghttp2_settings_entry> settings;
    if (windows.Initial) {
      settings.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, *windows.Initial});
    }
    nghttp2_submit_settings(client, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  }
  ~Pair() { nghttp2_session_del(client); }

  // Sends a request; `body` goes in DATA frames.
  int32_t Send(const std::string& method, const std::string& path,
               const std::vector<std::pair<std::string, std::string>>& extra = {},
               std::string body = "", bool endStream = true) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", "https"}, {":path", path}, {":authority", "proxy:8443"}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                     n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    bodies.push_back(std::move(body));
    nghttp2_data_provider provider{};
    provider.source.ptr = &bodies.back();
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
      auto* rest = static_cast<std::string*>(source->ptr);
      const size_t n = std::min(length, rest->size());
      std::memcpy(buf, rest->data(), n);
      rest->erase(0, n);
      if (rest->empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    const bool hasBody = !bodies.back().empty();
    if (!endStream) {  // the body is still to come
      return nghttp2_submit_headers(client, NGHTTP2_FLAG_NONE, -1, nullptr, nva.data(), nva.size(),
                                    nullptr);
    }
    return nghttp2_submit_request(client, nullptr, nva.data(), nva.size(),
                                  hasBody ? &provider : nullptr, nullptr);
  }

  // Moves bytes both ways until neither side has anything to send.
  void Pump() {
    for (int round = 0; round < 10000; ++round) {
      bool moved = false;
      const uint8_t* data = nullptr;
      for (ssize_t n; (n = nghttp2_session_mem_send(client, &data)) > 0;) {
        moved = true;
        EXPECT_TRUE(server->Receive(data, static_cast<size_t>(n)).ok());
      }
      std::string out;
      EXPECT_TRUE(server->TakeOutput(out, 1 << 20).ok());
      if (!out.empty()) {
        moved = true;
        nghttp2_session_mem_recv(client, reinterpret_cast<const uint8_t*>(out.data()), out.size());
      }
      if (!moved) return;
    }
    ADD_FAILURE() << "the pair never settled";
  }

  // Hands what the client has queued to the server, as Pump does for one direction. Returns
  // Receive's result.
  Status SendToServer() {
    const uint8_t* data = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(client, &data)) > 0;) {
      if (Status s = server->Receive(data, static_cast<size_t>(n)); !s.ok()) {
        return s;
      }
    }
    return OkStatus();
  }

  std::function<void()> beforeAnswer;
  Http2Session::Clock::time_point clock{std::chrono::hours(1)};  // the server's, moved by hand
  std::unique_ptr<Http2Session> server;
  nghttp2_session* client = nullptr;
  std::vector<httprouter::Request> requests;
  std::map<int32_t, Answer> answers;
  std::list<std::string> bodies;  // stable addresses for the data providers
};

// `n` header fields "x-<i>" with values of `valueSize` bytes.
std::vector<std::pair<std::string, std::string>> manyFields(size_t n, size_t valueSize) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (size_t i = 0; i < n; ++i) {
    fields.emplace_back("x-" + std::to_string(i), std::string(valueSize, 'v'));
  }
  return fields;
}

TEST(Http2SessionTest, AnswersAndBounds) {
  // The four pseudo-header fields count as fields too.
  const size_t fieldsLeft = kMaxHeaderFields - 4;
  // Fields whose bytes fit the bound, but not with kHeaderFieldOverhead each.
  const size_t valueSize = kMaxHeaderBytes / 200 - kHeaderFieldOverhead / 2;
  static_assert(kMaxHeaderFields >= 204);
  struct Case {
    const char* name;
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> fields;
    size_t bodySize;
    bool endStream;
    int status;
    bool reachesHandler;
    std::string got;  // the handler's view, when it is reached
  };
  const Case cases[] = {
      {"health check",
       "GET",
       "/healthCheck",
       {},
       0,
       true,
       204,
       true,
       "GET /healthCheck HTTP/2.0 proxy:8443 0"},
      {"small body",
       "POST",
       "/x?a=1",
       {},
       1000,
       true,
       200,
       true,
       "POST /x HTTP/2.0 proxy:8443 1000"},
      {"header block past the bound",
       "GET",
       "/x",
       {{"x-big", std::string(kMaxHeaderBytes, 'a')}},
       0,
       true,
       431,
       false,
       ""},
      {"as many fields as the bound takes", "GET", "/x", manyFields(fieldsLeft, 0), 0, true, 200,
       true, "GET /x HTTP/2.0 proxy:8443 0"},
      {"one field past the count", "GET", "/x", manyFields(fieldsLeft + 1, 0), 0, true, 431, false,
       ""},
      {"fields within the bytes, past them with their overhead", "GET", "/x",
       manyFields(200, valueSize), 0, true, 431, false, ""},
      {"declared body past the bound",
       "POST",
       "/x",
       {{"content-length", std::to_string(kMaxBodyBytes + 1)}},
       0,
       false,
       413,
       false,
       ""},
      {"sent body past the bound", "POST", "/x", {}, kMaxBodyBytes + 1, true, 413, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    const int32_t id =
        pair.Send(c.method, c.path, c.fields, std::string(c.bodySize, 'b'), c.endStream);
    ASSERT_GT(id, 0);
    pair.Pump();
    const Pair::Answer& a = pair.answers[id];
    EXPECT_EQ(a.status, c.status);
    EXPECT_TRUE(a.closed) << "a refusal resets a stream the client has not ended";
    EXPECT_EQ(pair.requests.size(), c.reachesHandler ? 1u : 0u);
    if (c.reachesHandler) {
      EXPECT_EQ(a.headers.count("connection"), 0u);
      EXPECT_EQ(a.headers.at("x-got"), c.got);
      EXPECT_EQ(a.headers.count("content-length"), c.status == 204 ? 0u : 1u);
      EXPECT_EQ(a.body, c.status == 204 ? "" : "answer");
    }
    EXPECT_EQ(pair.server->OpenStreams(), 0u);
    EXPECT_TRUE(pair.server->Alive()) << "one stream's refusal leaves the connection open";
  }
}

TEST(Http2SessionTest, StreamsPastTheLimitAreRefused) {
  Pair pair;
  pair.Pump();  // the server's SETTINGS reach the client
  // Requests that never end: each stream stays open, waiting for its body.
  std::vector<int32_t> ids;
  for (unsigned i = 0; i < kMaxConcurrentStreams + 5; ++i) {
    std::vector<nghttp2_nv> nva;
    std::string f[][2] = {
        {":method", "POST"}, {":scheme", "https"}, {":path", "/x"}, {":authority", "a"}};
    for (auto& [n, v] : f) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                     n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    ids.push_back(nghttp2_submit_headers(pair.client, NGHTTP2_FLAG_NONE, -1, nullptr, nva.data(),
                                         nva.size(), nullptr));
  }
  pair.Pump();
  EXPECT_LE(pair.server->OpenStreams(), kMaxConcurrentStreams);
  EXPECT_TRUE(pair.server->OldestIncomplete().has_value());
}

// A rapid-reset flood: each request is reset at once. Past nghttp2's rate limit the session sends
// GOAWAY (INTERNAL_ERROR) and takes no new stream; the connection then ends as an idle one.
bool holdsGoAway(std::string_view frames) {
  while (frames.size() >= 9) {
    const size_t length = (static_cast<uint8_t>(frames[0]) << 16) |
                          (static_cast<uint8_t>(frames[1]) << 8) | static_cast<uint8_t>(frames[2]);
    if (frames[3] == NGHTTP2_GOAWAY) return true;
    frames.remove_prefix(std::min(frames.size(), 9 + length));
  }
  return false;
}

TEST(Http2SessionTest, RapidResetFloodEndsTheConnection) {
  Pair pair;
  pair.Pump();
  bool ended = false;
  for (uint64_t i = 0; i < 4 * kStreamResetBurst && !ended; ++i) {
    const int32_t id = pair.Send("GET", "/healthCheck", {}, "", false);
    // The HEADERS go first: a stream reset before they are sent is never opened.
    for (int step = 0; step < 2; ++step) {
      const uint8_t* data = nullptr;
      for (ssize_t n; (n = nghttp2_session_mem_send(pair.client, &data)) > 0;) {
        if (!pair.server->Receive(data, static_cast<size_t>(n)).ok()) {
          ended = true;
        }
      }
      if (step == 0) {
        nghttp2_submit_rst_stream(pair.client, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      }
    }
    std::string out;
    (void)pair.server->TakeOutput(out, 1 << 20);
    ended = ended || holdsGoAway(out);
  }
  EXPECT_TRUE(ended) << "the flood went on";
  EXPECT_EQ(pair.server->OpenStreams(), 0u);
}

// Requests still arriving share one bound on the header fields they hold: a stream that would
// pass it is refused, and what a dispatched or closed stream held is free again.
TEST(Http2SessionTest, HeaderFieldsHeldForArrivingRequestsAreBoundedPerConnection) {
  Pair pair;
  pair.Pump();
  const std::vector<std::pair<std::string, std::string>> big = {
      {"x-big", std::string(kMaxConnectionHeaderBytes * 2 / 3, 'a')}};
  // Headers without the end of the stream: each request waits for a body.
  const int32_t first = pair.Send("POST", "/x", big, "", false);
  pair.Pump();
  EXPECT_EQ(pair.answers[first].status, 0) << "still arriving";
  const int32_t second = pair.Send("POST", "/x", big, "", false);
  const int32_t small = pair.Send("POST", "/x", {{"x-small", "a"}}, "", false);
  pair.Pump();
  EXPECT_EQ(pair.answers[second].status, 431);
  EXPECT_TRUE(pair.answers[second].closed);
  EXPECT_EQ(pair.answers[small].status, 0) << "a small one still fits";
  nghttp2_submit_rst_stream(pair.client, NGHTTP2_FLAG_NONE, first, NGHTTP2_CANCEL);
  pair.Pump();
  const int32_t third = pair.Send("GET", "/x", big);
  pair.Pump();
  EXPECT_EQ(pair.answers[third].status, 200) << "the reset stream's fields are free again";
  EXPECT_EQ(pair.requests.size(), 1u);
}

// An answer that the client's window holds back does not keep the connection busy, and its
// progress time stands still until the window opens, even a little.
TEST(Http2SessionTest, AnswersHeldBackByTheWindowStallAndAreNotBusy) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    ClientWindows windows;
    size_t bodyBefore;  // what the windows let out of the 100,000 bytes
  };
  const Case cases[] = {
      {"stream windows of 0", {0, true}, 0},
      {"the connection window used up", {std::nullopt, true}, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair(c.windows);
    pair.Pump();
    EXPECT_FALSE(pair.server->OldestStalledAnswer());
    const auto queued = pair.clock;
    const int32_t id = pair.Send("GET", "/big");
    pair.Pump();
    EXPECT_EQ(pair.answers[id].status, 200);
    EXPECT_EQ(pair.answers[id].body.size(), c.bodyBefore);
    EXPECT_EQ(pair.server->OpenStreams(), 1u);
    EXPECT_EQ(pair.server->BusyStreams(), 0u);
    EXPECT_EQ(pair.server->OldestStalledAnswer(), queued);

    pair.clock += seconds(5);
    pair.Send("GET", "/healthCheck");  // other streams go on meanwhile
    pair.Pump();
    EXPECT_EQ(pair.server->OldestStalledAnswer(), queued);

    const auto opened = pair.clock += seconds(1);
    for (int32_t stream : {0, id}) {
      nghttp2_submit_window_update(pair.client, NGHTTP2_FLAG_NONE, stream, 1000);
    }
    pair.Pump();
    EXPECT_EQ(pair.answers[id].body.size(), c.bodyBefore + 1000);
    EXPECT_EQ(pair.server->OldestStalledAnswer(), opened) << "a little is progress";

    for (int32_t stream : {0, id}) {
      nghttp2_submit_window_update(pair.client, NGHTTP2_FLAG_NONE, stream, 1 << 20);
    }
    pair.Pump();
    EXPECT_EQ(pair.answers[id].body.size(), 100000u);
    EXPECT_TRUE(pair.answers[id].closed);
    EXPECT_FALSE(pair.server->OldestStalledAnswer());
    EXPECT_EQ(pair.server->OpenStreams(), 0u);
  }
}

// nghttp2 forbids sending from within its receive callbacks: an answer made there is queued, and
// taking output there fails.
TEST(Http2SessionTest, NoOutputIsTakenFromWithinReceive) {
  Pair pair;
  pair.Pump();
  std::optional<Status> inside;
  std::string taken;
  pair.beforeAnswer = [&] { inside = pair.server->TakeOutput(taken, 1 << 20); };
  const int32_t id = pair.Send("GET", "/x");
  ASSERT_TRUE(pair.SendToServer().ok());
  ASSERT_TRUE(inside.has_value());
  EXPECT_FALSE(inside->ok());
  EXPECT_EQ(taken, "");
  pair.Pump();
  EXPECT_EQ(pair.answers[id].status, 200) << "the answer goes out after Receive";
  EXPECT_EQ(pair.answers[id].body, "answer");
}

// An exception inside a callback never unwinds through nghttp2: Receive rethrows it after
// nghttp2 has returned, and the session can still be destroyed.
TEST(Http2SessionTest, AnExceptionInACallbackComesOutOfReceive) {
  Pair pair;
  pair.Pump();
  pair.beforeAnswer = [] { throw std::runtime_error("out of something"); };
  pair.Send("GET", "/x");
  EXPECT_THROW((void)pair.SendToServer(), std::runtime_error);
}

}  // namespace
}  // namespace dmzproxy::httprouter::detail
