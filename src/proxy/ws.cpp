#include "proxy/ws.h"

#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/encoding.h"
#include "base/strfmt.h"

namespace varnox::proxy {

std::string wsAcceptKey(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
  return Base64Encode(std::string_view(reinterpret_cast<char*>(md), sizeof md));
}

Result<WsMessage> wsReadMessage(WsConn& c) {
  WsMessage msg;
  for (;;) {
    unsigned char h[2];
    if (auto s = c.ReadFull(reinterpret_cast<char*>(h), 2); !s) return Fail(s.error());
    bool fin = (h[0] & 0x80) != 0;
    int op = h[0] & 0x0f;
    bool masked = (h[1] & 0x80) != 0;
    uint64_t len = h[1] & 0x7f;
    if (len == 126 || len == 127) {
      unsigned char ext[8];
      size_t n = len == 126 ? 2 : 8;
      if (auto s = c.ReadFull(reinterpret_cast<char*>(ext), n); !s) return Fail(s.error());
      len = 0;
      for (size_t i = 0; i < n; i++) len = (len << 8) | ext[i];
    }
    if (len > kWsMaxLen) return Fail(Sprintf("proxy: WS 帧过大: %d", len));
    unsigned char key[4] = {0, 0, 0, 0};
    if (masked) {
      if (auto s = c.ReadFull(reinterpret_cast<char*>(key), 4); !s) return Fail(s.error());
    }
    std::string payload(len, '\0');
    if (len > 0) {
      if (auto s = c.ReadFull(payload.data(), len); !s) return Fail(s.error());
    }
    if (masked) {
      for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
    }
    if (op == kWsClose || op == kWsPing || op == kWsPong) return WsMessage{op, std::move(payload)};
    msg.payload += payload;
    if (op != 0) msg.opcode = op;
    if (msg.payload.size() > kWsMaxLen) return Fail(Sprintf("proxy: WS 消息过大: %d", msg.payload.size()));
    if (fin) return msg;
  }
}

Status wsWriteFrame(WsConn& c, int opcode, std::string_view payload) {
  std::string h;
  h += static_cast<char>(0x80 | (opcode & 0x0f));
  uint64_t n = payload.size();
  if (n <= 125) {
    h += static_cast<char>(n);
  } else if (n <= 65535) {
    h += static_cast<char>(126);
    h += static_cast<char>(n >> 8);
    h += static_cast<char>(n & 0xff);
  } else {
    h += static_cast<char>(127);
    for (int i = 7; i >= 0; i--) h += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  if (auto s = c.Write(h); !s) return s;
  if (payload.empty()) return Ok();
  return c.Write(payload);
}

Status wsWriteClose(WsConn& c, uint16_t code, std::string_view reason) {
  std::string p;
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xff);
  p += reason;
  return wsWriteFrame(c, kWsClose, p);
}

void wsSetDeadline(WsConn& c, std::chrono::steady_clock::duration d) {
  c.SetDeadline(std::chrono::steady_clock::now() + d);
}

Status FdWsConn::wait(short events) {
  for (;;) {
    int ms = -1;
    if (deadline_ != std::chrono::steady_clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail("proxy: i/o timeout");
      ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(Sprintf("proxy: poll: %s", std::strerror(errno)));
    if (r == 0) return Fail("proxy: i/o timeout");
    return Ok();
  }
}

Status FdWsConn::ReadFull(char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (auto s = wait(POLLIN); !s) return s;
    ssize_t r = ::recv(fd_, p + got, n - got, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r < 0) return Fail(Sprintf("proxy: read: %s", std::strerror(errno)));
    if (r == 0) return Fail(got == 0 ? "EOF" : "unexpected EOF");
    got += static_cast<size_t>(r);
  }
  return Ok();
}

Status FdWsConn::Write(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    if (auto s = wait(POLLOUT); !s) return s;
    ssize_t w = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (w < 0) return Fail(Sprintf("proxy: write: %s", std::strerror(errno)));
    off += static_cast<size_t>(w);
  }
  return Ok();
}

}  // namespace varnox::proxy
