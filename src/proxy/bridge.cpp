#include "proxy/bridge.h"

#include <optional>

#include "base/strfmt.h"
#include "base/strutil.h"
#include "gateway/json_value.h"

namespace varnox::proxy {

namespace {

using steady = std::chrono::steady_clock;

// The members of an object document, each as its raw text; the literal null is an object
// without members.
Result<std::map<std::string, std::string>> objectMembers(std::string_view text) {
  if (TrimSpace(text) == "null") return std::map<std::string, std::string>{};
  return gateway::DecodeRawObject(text);
}

bool isObjectText(std::string_view raw) { return !raw.empty() && raw.front() == '{'; }

// A member's value when it is a JSON string, else nothing.
std::optional<std::string> stringMember(const std::map<std::string, std::string>& m, const std::string& name) {
  auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  auto v = gateway::ParseJsonDocument(it->second);
  if (!v || !v->isString()) return std::nullopt;
  return v->text;
}

Json record(std::string_view host, std::string_view path, std::string_view stage) {
  Json j = Json::object();
  j["host"] = std::string(host);
  j["path"] = std::string(path);
  j["stage"] = std::string(stage);
  return j;
}

}  // namespace

std::string wsSubprotocol(std::string_view offered) {
  while (true) {
    size_t comma = offered.find(',');
    std::string_view item = TrimSpace(offered.substr(0, comma));
    if (!item.empty()) return std::string(item);
    if (comma == std::string_view::npos) return "";
    offered.remove_prefix(comma + 1);
  }
}

httpd::Headers wsForwardHeaders(const httpd::Headers& h) {
  static const char* const kDropped[] = {"connection",
                                         "upgrade",
                                         "keep-alive",
                                         "proxy-connection",
                                         "te",
                                         "trailer",
                                         "transfer-encoding",
                                         "sec-websocket-key",
                                         "sec-websocket-version",
                                         "sec-websocket-extensions",
                                         "sec-websocket-protocol"};
  httpd::Headers out;
  for (const auto& f : h.fields()) {
    std::string lower = LowerASCII(f.name);
    bool drop = false;
    for (const char* d : kDropped) drop = drop || lower == d;
    if (!drop) out.Add(f.name, f.value);
  }
  return out;
}

Result<std::string> wsRequestBody(std::string_view payload) {
  auto m = objectMembers(payload);
  if (!m) return Fail(Errorf("proxy: WS 帧不是 JSON: %w", m.error()));
  auto type = stringMember(*m, "type");
  auto resp = m->find("response");
  if (resp != m->end() && isObjectText(resp->second)) {
    if (type && *type == "response.create") return resp->second;
    auto inner = gateway::DecodeRawObject(resp->second);
    if (inner && !inner->contains("type")) return resp->second;
  }
  return std::string(payload);
}

Result<std::string> wsEventPayload(std::string_view data, std::string_view event) {
  auto v = gateway::ParseJsonDocument(data);
  if (!v) return Fail(v.error());
  if (!v->isObject()) return Fail("proxy: SSE 事件不是 JSON 对象");
  for (const auto& m : v->members) {
    if (m.first == "type") return std::string(data);
  }
  if (event.empty()) return Fail("proxy: SSE 事件既没有 type 也没有 event 名");
  gateway::JsonValue type;
  type.kind = gateway::JsonValue::Kind::String;
  type.text = std::string(event);
  v->members.push_back({"type", std::move(type)});
  return gateway::EncodeJson(*v);
}

std::string wsHandshakeAnswer(std::string_view key, std::string_view offeredProtocol) {
  std::string a = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  if (std::string proto = wsSubprotocol(offeredProtocol); !proto.empty()) {
    a += "Sec-WebSocket-Protocol: " + proto + "\r\n";
  }
  a += "Sec-WebSocket-Accept: " + wsAcceptKey(TrimSpace(key)) + "\r\n\r\n";
  return a;
}

Status pumpSSEToWS(WsConn& conn, httpd::Body& body) {
  std::string buf(kSSEReadBuffer, '\0');
  std::string pending;  // bytes of the line being read
  std::string event;
  bool eof = false;
  while (!eof) {
    auto n = body.Read(buf.data(), buf.size());
    if (!n || *n == 0) {
      eof = true;  // the end, or a failed read, ends the stream; a last unterminated line counts
    } else {
      pending.append(buf.data(), *n);
    }
    size_t from = 0;
    while (true) {
      size_t lf = pending.find('\n', from);
      std::string_view line;
      if (lf != std::string::npos) {
        line = std::string_view(pending).substr(from, lf - from);
      } else if (eof && from < pending.size()) {
        line = std::string_view(pending).substr(from);
      } else {
        break;
      }
      from = lf == std::string::npos ? pending.size() : lf + 1;
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      if (line.starts_with("event:")) {
        event = std::string(TrimSpace(line.substr(6)));
      } else if (line.starts_with("data:")) {
        std::string_view data = TrimSpace(line.substr(5));
        if (data.empty() || data == "[DONE]") {
          event.clear();
          continue;
        }
        auto payload = wsEventPayload(data, event);
        if (!payload) continue;
        wsSetDeadline(conn, kWsFrameWriteLimit);
        if (auto s = wsWriteFrame(conn, kWsText, *payload); !s) return s;
        event.clear();
      }
    }
    pending.erase(0, from);
  }
  return Ok();
}

Status bridgeOneWSRequest(WsConn& conn, const WsUpgrade& up, std::string_view host, std::string_view auditPath,
                          std::string body, WsBridgeHost& hooks, steady::duration limit) {
  size_t sent = body.size();
  auto answer = hooks.GatewayPost(up, host, wsForwardHeaders(up.headers), std::move(body), steady::now() + limit);
  if (!answer) return Fail(answer.error());
  if (answer->status >= 400) return Fail(Sprintf("proxy: 网关返回 %d", answer->status));
  if (answer->body) {
    if (auto s = pumpSSEToWS(conn, *answer->body); !s) return s;
  }
  Json j = record(host, auditPath, "frame");
  j["bytes"] = sent;
  hooks.Audit("mitm-ws-bridge", std::move(j));
  return Ok();
}

void runWebSocketBridge(WsConn& conn, const WsUpgrade& up, std::string_view host, std::string_view auditPath,
                        WsBridgeHost& hooks, std::chrono::steady_clock::time_point start) {
  std::string answer = wsHandshakeAnswer(up.headers.Get("Sec-WebSocket-Key"), up.headers.Get("Sec-WebSocket-Protocol"));
  if (!conn.Write(answer)) return;
  Json hs = record(host, auditPath, "handshake");
  hs["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count();
  hooks.Audit("mitm-ws-bridge", std::move(hs));

  while (true) {
    wsSetDeadline(conn, kWsIdleLimit);
    auto msg = wsReadMessage(conn);
    if (!msg) return;  // gone, silent too long, too large or broken: no close frame
    switch (msg->opcode) {
      case kWsText:
      case kWsBinary: {
        auto body = wsRequestBody(msg->payload);
        if (!body) {
          hooks.Audit("mitm-ws-unsupported", record(host, auditPath, "frame-parse"));
          (void)wsWriteClose(conn, 1003, "unsupported request frame");
          return;
        }
        if (auto s = bridgeOneWSRequest(conn, up, host, auditPath, std::move(*body), hooks); !s) {
          Json j = record(host, auditPath, "forward");
          j["err"] = s.error().message();
          hooks.Audit("mitm-ws-bridge", std::move(j));
          (void)wsWriteClose(conn, 1011, "gateway unavailable");
          return;
        }
        break;
      }
      case kWsClose:
        (void)wsWriteClose(conn, 1000, "");
        return;
      case kWsPing:
        (void)wsWriteFrame(conn, kWsPong, msg->payload);
        break;
      default:
        break;  // pong, continuation frames only, reserved opcodes
    }
  }
}

}  // namespace varnox::proxy
