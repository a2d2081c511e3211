#include "proxy/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "proxy/testing/mem_conn.h"

namespace varnox::proxy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MemConn;

// A masked client frame.
std::string clientFrame(int op, const std::string& payload) {
  std::string f;
  f += static_cast<char>(0x80 | op);
  size_t n = payload.size();
  if (n <= 125) {
    f += static_cast<char>(0x80 | n);
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
  }
  const unsigned char key[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < n; i++) f += static_cast<char>(payload[i] ^ key[i & 3]);
  return f;
}

// The frames a server wrote, decoded (server frames are unmasked, final).
std::vector<WsMessage> serverFrames(const std::vector<std::string>& writes, size_t from = 0) {
  std::string all;
  for (size_t i = from; i < writes.size(); i++) all += writes[i];
  MemConn c(all);
  std::vector<WsMessage> out;
  while (c.consumed() < all.size()) {
    auto m = wsReadMessage(c);
    if (!m) break;
    out.push_back(*m);
  }
  return out;
}

// A body handed out in small pieces, so lines straddle reads.
class PieceBody : public httpd::Body {
 public:
  PieceBody(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, piece_, data_.size() - off_});
    std::memcpy(buf, data_.data() + off_, k);
    off_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t piece_, off_ = 0;
};

struct Posted {
  std::string path, query, body, host;
  httpd::Headers headers;
};

class FakeHost : public WsBridgeHost {
 public:
  Result<GatewayAnswer> GatewayPost(const WsUpgrade& up, std::string_view host, const httpd::Headers& headers,
                                    std::string body, std::chrono::steady_clock::time_point deadline) override {
    posts.push_back({up.path, up.raw_query, body, std::string(host), headers});
    lastDeadline = deadline;
    if (fail) return Fail(*fail);
    GatewayAnswer a;
    a.status = status;
    a.body = std::make_unique<PieceBody>(sse, 7);
    return a;
  }
  void Audit(std::string_view event, Json fields) override {
    fields["event"] = std::string(event);
    audits.push_back(std::move(fields));
  }
  int status = 200;
  std::string sse;
  std::optional<Error> fail;
  std::vector<Posted> posts;
  std::vector<Json> audits;
  std::chrono::steady_clock::time_point lastDeadline;
};

WsUpgrade upgrade(std::string protocols = "") {
  WsUpgrade up;
  up.path = "/v1/responses";
  up.raw_query = "beta=1";
  up.headers.Add("Host", "api.openai.com");
  up.headers.Add("Upgrade", "websocket");
  up.headers.Add("Connection", "Upgrade");
  up.headers.Add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  up.headers.Add("Sec-WebSocket-Version", "13");
  up.headers.Add("Sec-WebSocket-Extensions", "permessage-deflate");
  if (!protocols.empty()) up.headers.Add("Sec-WebSocket-Protocol", protocols);
  up.headers.Add("Authorization", "Bearer sk-agent");
  up.headers.Add("OpenAI-Beta", "responses=v1");
  up.headers.Add("OpenAI-Beta", "second");
  return up;
}

TEST(WsBridge, Subprotocol) {
  struct Case {
    std::string in, want;
  } cases[] = {{"a, b", "a"}, {" , b ,c", "b"}, {"", ""}, {" , ,", ""}, {"chat", "chat"}};
  for (const auto& c : cases) EXPECT_EQ(wsSubprotocol(c.in), c.want) << c.in;
}

TEST(WsBridge, HandshakeAnswer) {
  EXPECT_EQ(wsHandshakeAnswer("dGhlIHNhbXBsZSBub25jZQ==", "a, b"),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Protocol: a\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  EXPECT_EQ(wsHandshakeAnswer("dGhlIHNhbXBsZSBub25jZQ==", ""),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(WsBridge, ForwardHeadersDropTheHandshakeAndHopByHop) {
  httpd::Headers h = upgrade("a").headers;
  h.Add("keep-alive", "1");
  h.Add("TE", "trailers");
  h.Add("Trailer", "x");
  h.Add("Transfer-Encoding", "chunked");
  h.Add("Proxy-Connection", "keep-alive");
  httpd::Headers out = wsForwardHeaders(h);
  std::vector<std::string> names;
  for (const auto& f : out.fields()) names.push_back(f.name + "=" + f.value);
  EXPECT_THAT(names, ElementsAre("Host=api.openai.com", "Authorization=Bearer sk-agent", "Openai-Beta=responses=v1",
                                 "Openai-Beta=second"));
}

TEST(WsBridge, RequestBodyChoice) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"type":"response.create","response":{"model":"m","type":"x"}})", R"({"model":"m","type":"x"})"},
      {R"({"type":"response.create"})", R"({"type":"response.create"})"},
      {R"({"response": {"model":"m"} })", R"({"model":"m"})"},
      {R"({"response":{"type":"own"}})", R"({"response":{"type":"own"}})"},
      {R"({"type":"other","response":{"type":"own"}})", R"({"type":"other","response":{"type":"own"}})"},
      {R"({"type":"response.create","response":"text"})", R"({"type":"response.create","response":"text"})"},
      {R"({"type":7,"response":{"a":1}})", R"({"a":1})"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    auto b = wsRequestBody(c.in);
    ASSERT_TRUE(b) << c.in << ": " << b.error().message();
    EXPECT_EQ(*b, c.want) << c.in;
  }
  for (std::string bad : {"[1]", "\"s\"", "{", "1"}) {
    auto b = wsRequestBody(bad);
    ASSERT_FALSE(b) << bad;
    EXPECT_THAT(b.error().message(), HasSubstr("proxy: WS 帧不是 JSON: ")) << bad;
  }
}

TEST(WsBridge, EventPayload) {
  EXPECT_EQ(*wsEventPayload(R"({"type":"a", "x":1})", "ev"), R"({"type":"a", "x":1})");
  EXPECT_EQ(*wsEventPayload(R"({"zeta":1e400,"delta":"<x>"})", "response.output_text.delta"),
            R"({"delta":"<x>","type":"response.output_text.delta","zeta":1e400})");
  EXPECT_EQ(wsEventPayload(R"({"delta":"x"})", "").error().message(), "proxy: SSE 事件既没有 type 也没有 event 名");
  EXPECT_FALSE(wsEventPayload("null", "ev"));
  EXPECT_FALSE(wsEventPayload("[1]", "ev"));
  EXPECT_FALSE(wsEventPayload("{", "ev"));
}

TEST(WsBridge, EventStreamToFrames) {
  std::string longDelta(40000, 'y');  // a line longer than the read buffer
  std::string sse =
      "event: response.created\r\n"
      "data: {\"response\":{}}\r\n"
      "\r\n"
      ": comment\n"
      "id: 7\n"
      "event: named\n"
      "data: [DONE]\n"             // clears the name
      "data: {\"delta\":\"x\"}\n"  // no type, no name: skipped
      "event: kept\n"
      "data: not json\n"  // skipped, name kept
      "data: {\"delta\":\"k\"}\n"
      "data: {\"type\":\"t\",\"d\":\"" +
      longDelta +
      "\"}\n"
      "data: \n"
      "data:{\"type\":\"last\"}";  // no final line feed
  MemConn conn;
  PieceBody body(sse, 5);
  ASSERT_TRUE(pumpSSEToWS(conn, body));
  auto frames = serverFrames(conn.writes);
  ASSERT_EQ(frames.size(), 4u);
  for (const auto& f : frames) EXPECT_EQ(f.opcode, kWsText);
  EXPECT_EQ(frames[0].payload, R"({"response":{},"type":"response.created"})");
  EXPECT_EQ(frames[1].payload, R"({"delta":"k","type":"kept"})");
  EXPECT_EQ(frames[2].payload, "{\"type\":\"t\",\"d\":\"" + longDelta + "\"}");
  EXPECT_EQ(frames[3].payload, R"({"type":"last"})");

  MemConn quiet;
  PieceBody plain(R"({"id":"resp_1","output":[]})", 100);
  ASSERT_TRUE(pumpSSEToWS(quiet, plain));
  EXPECT_TRUE(quiet.writes.empty());
}

// A conn whose writes fail after the first n.
class FailingConn : public MemConn {
 public:
  using MemConn::MemConn;
  Status Write(std::string_view d) override {
    if (left-- <= 0) return Fail("broken pipe");
    return MemConn::Write(d);
  }
  int left = 0;
};

TEST(WsBridge, SessionOfMessages) {
  FakeHost host;
  host.sse = "event: response.created\ndata: {\"id\":\"r1\"}\n\ndata: {\"type\":\"response.completed\"}\n\n";
  std::string in = clientFrame(kWsText, R"({"type":"response.create","response":{"model":"gpt"}})") +
                   clientFrame(kWsPing, "pp") + clientFrame(kWsBinary, R"({"response":{"input":"b"}})") +
                   clientFrame(kWsClose, std::string("\x03\xe8", 2));
  MemConn conn(in);
  runWebSocketBridge(conn, upgrade("a, b"), "API.openai.com", "/v1/responses", host, std::chrono::steady_clock::now());

  ASSERT_FALSE(conn.writes.empty());
  EXPECT_THAT(conn.writes[0], HasSubstr("Sec-WebSocket-Protocol: a\r\n"));
  auto frames = serverFrames(conn.writes, 1);
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[0].payload, R"({"id":"r1","type":"response.created"})");
  EXPECT_EQ(frames[1].payload, R"({"type":"response.completed"})");
  EXPECT_EQ(frames[2].opcode, kWsPong);
  EXPECT_EQ(frames[2].payload, "pp");
  EXPECT_EQ(frames[4].payload, R"({"type":"response.completed"})");
  EXPECT_EQ(frames[5].opcode, kWsClose);
  EXPECT_EQ(frames[5].payload, std::string("\x03\xe8", 2));

  ASSERT_EQ(host.posts.size(), 2u);
  EXPECT_EQ(host.posts[0].body, R"({"model":"gpt"})");
  EXPECT_EQ(host.posts[1].body, R"({"input":"b"})");
  EXPECT_EQ(host.posts[0].path, "/v1/responses");
  EXPECT_EQ(host.posts[0].query, "beta=1");
  EXPECT_EQ(host.posts[0].host, "API.openai.com");
  EXPECT_FALSE(host.posts[0].headers.Has("Sec-WebSocket-Key"));
  EXPECT_FALSE(host.posts[0].headers.Has("Upgrade"));
  auto left = host.lastDeadline - std::chrono::steady_clock::now();
  EXPECT_GT(left, std::chrono::seconds(590));
  EXPECT_LE(left, std::chrono::seconds(600));

  ASSERT_EQ(host.audits.size(), 3u);
  EXPECT_EQ(host.audits[0]["stage"], "handshake");
  EXPECT_TRUE(host.audits[0]["ms"].is_number_integer());
  EXPECT_EQ(host.audits[0]["host"], "API.openai.com");
  EXPECT_EQ(host.audits[1].dump(),
            R"({"host":"API.openai.com","path":"/v1/responses","stage":"frame","bytes":15,"event":"mitm-ws-bridge"})");
}

TEST(WsBridge, RefusalsAndFailures) {
  struct Case {
    std::string name;
    std::string in;
    int status;
    std::optional<Error> fail;
    int wantCode;  // 0: no close frame
    std::string wantReason, wantEvent, wantStage, wantErr;
  };
  std::vector<Case> cases = {
      {"array message",
       clientFrame(kWsText, "[1]"),
       200,
       {},
       1003,
       "unsupported request frame",
       "mitm-ws-unsupported",
       "frame-parse",
       ""},
      {"binary non-json",
       clientFrame(kWsBinary, "\x01\x02"),
       200,
       {},
       1003,
       "unsupported request frame",
       "mitm-ws-unsupported",
       "frame-parse",
       ""},
      {"gateway 401",
       clientFrame(kWsText, "{}"),
       401,
       {},
       1011,
       "gateway unavailable",
       "mitm-ws-bridge",
       "forward",
       "proxy: 网关返回 401"},
      {"gateway unreachable", clientFrame(kWsText, "{}"), 200, Error("proxy: 网关不可达: refused"), 1011,
       "gateway unavailable", "mitm-ws-bridge", "forward", "proxy: 网关不可达: refused"},
      {"broken frame", std::string("\x81\xfe\x00", 3), 200, {}, 0, "", "", "", ""},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.status = c.status;
    host.fail = c.fail;
    host.sse = "data: {\"type\":\"x\"}\n";
    MemConn conn(c.in);
    runWebSocketBridge(conn, upgrade(), "api.openai.com", "/v1/responses", host, std::chrono::steady_clock::now());
    auto frames = serverFrames(conn.writes, 1);
    if (c.wantCode == 0) {
      EXPECT_TRUE(frames.empty()) << c.name;
      EXPECT_EQ(host.audits.size(), 1u) << c.name;  // the handshake alone
      continue;
    }
    ASSERT_EQ(frames.size(), 1u) << c.name;
    EXPECT_EQ(frames[0].opcode, kWsClose) << c.name;
    std::string want;
    want += static_cast<char>(c.wantCode >> 8);
    want += static_cast<char>(c.wantCode & 0xff);
    EXPECT_EQ(frames[0].payload, want + c.wantReason) << c.name;
    ASSERT_EQ(host.audits.size(), 2u) << c.name;
    EXPECT_EQ(host.audits[1]["event"], c.wantEvent) << c.name;
    EXPECT_EQ(host.audits[1]["stage"], c.wantStage) << c.name;
    if (!c.wantErr.empty()) EXPECT_EQ(host.audits[1]["err"], c.wantErr) << c.name;
  }

  // A frame that cannot be written ends the message as a forward failure.
  FakeHost host;
  host.sse = "data: {\"type\":\"x\"}\n";
  FailingConn conn(clientFrame(kWsText, "{}"));
  conn.left = 1;  // the 101 answer only
  runWebSocketBridge(conn, upgrade(), "api.openai.com", "/v1/responses", host, std::chrono::steady_clock::now());
  ASSERT_EQ(host.audits.size(), 2u);
  EXPECT_EQ(host.audits[1]["err"], "broken pipe");

  // The 101 answer cannot be written: nothing audited, nothing read.
  FakeHost quiet;
  FailingConn dead(clientFrame(kWsText, "{}"));
  runWebSocketBridge(dead, upgrade(), "api.openai.com", "/", quiet, std::chrono::steady_clock::now());
  EXPECT_TRUE(quiet.audits.empty());
  EXPECT_TRUE(quiet.posts.empty());
}

// A gateway stream that sends one event and then hangs until the exchange's deadline.
class HangingHost : public FakeHost {
 public:
  class HangBody : public httpd::Body {
   public:
    explicit HangBody(std::chrono::steady_clock::time_point d) : deadline_(d) {}
    Result<size_t> Read(char* buf, size_t n) override {
      if (!sent_) {
        std::string first = "data: {\"type\":\"first\"}\n";
        sent_ = true;
        std::memcpy(buf, first.data(), std::min(n, first.size()));
        return first.size();
      }
      std::this_thread::sleep_until(deadline_);
      return Fail("context deadline exceeded");
    }

   private:
    std::chrono::steady_clock::time_point deadline_;
    bool sent_ = false;
  };
  Result<GatewayAnswer> GatewayPost(const WsUpgrade&, std::string_view, const httpd::Headers&, std::string,
                                    std::chrono::steady_clock::time_point deadline) override {
    GatewayAnswer a;
    a.status = 200;
    a.body = std::make_unique<HangBody>(deadline);
    return a;
  }
};

TEST(WsBridge, ExchangeLimitCutsTheStreamAndTheMessageCountsAsAnswered) {
  HangingHost host;
  MemConn conn;
  auto s =
      bridgeOneWSRequest(conn, upgrade(), "api.openai.com", "/v1/responses", "{}", host, std::chrono::milliseconds(50));
  ASSERT_TRUE(s) << s.error().message();
  auto frames = serverFrames(conn.writes);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, R"({"type":"first"})");
  ASSERT_EQ(host.audits.size(), 1u);
  EXPECT_EQ(host.audits[0]["stage"], "frame");
  EXPECT_EQ(host.audits[0]["bytes"], 2);
}

}  // namespace
}  // namespace varnox::proxy
