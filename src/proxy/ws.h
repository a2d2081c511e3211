// The server side of WebSocket that the bridge speaks to agents: the accept value of the
// opening handshake, reading client messages and control frames (16 MiB limits, unmasked
// frames accepted, reserved opcodes read as data), writing final unmasked frames and close
// frames, and connection deadlines. Frame subset: FORMATS.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varnox::proxy {

inline constexpr uint64_t kWsMaxLen = 16u << 20;  // frame payload and message, inclusive

enum WsOpcode : int { kWsContinuation = 0, kWsText = 1, kWsBinary = 2, kWsClose = 8, kWsPing = 9, kWsPong = 10 };

// A connection as the framing reads and writes it.
class WsConn {
 public:
  virtual ~WsConn() = default;
  // Exactly n bytes, or the error that ended the read early (closed, failed, deadline).
  virtual Status ReadFull(char* p, size_t n) = 0;
  virtual Status Write(std::string_view data) = 0;
  // Both the read and the write deadline.
  virtual void SetDeadline(std::chrono::steady_clock::time_point t) = 0;
};

struct WsMessage {
  int opcode = 0;
  std::string payload;
};

// base64(SHA-1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")).
std::string wsAcceptKey(std::string_view key);
// One whole data message, or one control frame (returned at once, dropping an unfinished
// message).
Result<WsMessage> wsReadMessage(WsConn& c);
// One final, unmasked frame: header in one write, payload (when not empty) in a second.
Status wsWriteFrame(WsConn& c, int opcode, std::string_view payload);
// A close frame: the code big-endian, then the reason's bytes.
Status wsWriteClose(WsConn& c, uint16_t code, std::string_view reason);
void wsSetDeadline(WsConn& c, std::chrono::steady_clock::duration d);

// A WsConn over a socket descriptor (not owned), with deadlines kept by poll.
class FdWsConn : public WsConn {
 public:
  explicit FdWsConn(int fd) : fd_(fd) {}
  Status ReadFull(char* p, size_t n) override;
  Status Write(std::string_view data) override;
  void SetDeadline(std::chrono::steady_clock::time_point t) override { deadline_ = t; }

 private:
  Status wait(short events);
  int fd_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

}  // namespace varnox::proxy
