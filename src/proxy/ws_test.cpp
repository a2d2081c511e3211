#include "proxy/ws.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "proxy/testing/mem_conn.h"

namespace varnox::proxy {
namespace {

using ::testing::HasSubstr;
using testing::MemConn;

// A client frame: masked with key when mask is set.
std::string frame(bool fin, int op, const std::string& payload, bool mask = true) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | op);
  uint64_t n = payload.size();
  char m = mask ? char(0x80) : 0;
  if (n <= 125) {
    f += static_cast<char>(m | n);
  } else if (n <= 65535) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
  } else {
    f += static_cast<char>(m | 127);
    for (int i = 7; i >= 0; i--) f += static_cast<char>(n >> (8 * i));
  }
  const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (mask) {
    f.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < payload.size(); i++) f += static_cast<char>(payload[i] ^ key[i & 3]);
  } else {
    f += payload;
  }
  return f;
}

TEST(WsFraming, AcceptKeyOfTheProtocolSample) {
  EXPECT_EQ(wsAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsFraming, MessagesAndControlFrames) {
  struct Case {
    std::string name, input;
    std::vector<WsMessage> want;
  };
  std::vector<Case> cases = {
      {"masked text", frame(true, 1, "Hello"), {{1, "Hello"}}},
      {"unmasked accepted", frame(true, 1, "plain", false), {{1, "plain"}}},
      {"fragments joined; later opcode wins", frame(false, 1, "ab") + frame(true, 2, "cd"), {{2, "abcd"}}},
      {"ping between fragments drops them",
       frame(false, 1, "lost") + frame(true, 9, "pp") + frame(false, 0, "x") + frame(true, 0, "y"),
       {{9, "pp"}, {0, "xy"}}},
      {"close raw payload",
       frame(true, 8,
             std::string("\x03\xe8"
                         "bye",
                         5)),
       {{8, std::string("\x03\xe8"
                        "bye",
                        5)}}},
      {"control without FIN still returned", frame(false, 10, "po"), {{10, "po"}}},
      {"reserved opcode is data", frame(true, 3, "r"), {{3, "r"}}},
      {"16-bit length", frame(true, 2, std::string(300, 'z')), {{2, std::string(300, 'z')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemConn conn(c.input);
    for (const auto& w : c.want) {
      auto m = wsReadMessage(conn);
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->opcode, w.opcode);
      EXPECT_EQ(m->payload, w.payload);
    }
    EXPECT_EQ(conn.consumed(), c.input.size());
    EXPECT_FALSE(wsReadMessage(conn));  // input exhausted: the reader's error
  }
}

TEST(WsFraming, Limits) {
  std::string big(kWsMaxLen, 'q');
  MemConn exact(frame(true, 2, big, false));
  auto m = wsReadMessage(exact);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload.size(), 16777216u);

  // One byte more: refused from the header alone, nothing of the payload read.
  std::string hdr = frame(true, 2, big + "q", false);
  MemConn over(hdr);
  auto e = wsReadMessage(over);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "proxy: WS 帧过大: 16777217");
  EXPECT_EQ(over.consumed(), 10u);

  std::string top = std::string("\x82\x7f\x80\0\0\0\0\0\0\0", 10);
  MemConn huge(top);
  auto h = wsReadMessage(huge);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "proxy: WS 帧过大: 9223372036854775808");

  MemConn msg(frame(false, 1, big, false) + frame(true, 0, "x", false));
  auto t = wsReadMessage(msg);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "proxy: WS 消息过大: 16777217");
}

TEST(WsFraming, Writes) {
  struct Case {
    size_t n, header;
  };
  for (auto [n, header] : {Case{0, 2}, Case{125, 2}, Case{126, 4}, Case{65535, 4}, Case{65536, 10}}) {
    MemConn c;
    ASSERT_TRUE(wsWriteFrame(c, kWsText, std::string(n, 'a')));
    ASSERT_EQ(c.writes.size(), n == 0 ? 1u : 2u);
    EXPECT_EQ(c.writes[0].size(), header) << n;
    EXPECT_EQ(static_cast<unsigned char>(c.writes[0][0]), 0x81);
    // What we write reads back (an unmasked frame).
    MemConn back(c.writes[0] + (n ? c.writes[1] : ""));
    auto m = wsReadMessage(back);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload.size(), n);
  }
  MemConn c;
  ASSERT_TRUE(wsWriteClose(c, 1000, ""));
  ASSERT_EQ(c.writes.size(), 2u);
  EXPECT_EQ(c.writes[0] + c.writes[1], std::string("\x88\x02\x03\xe8", 4));
}

TEST(WsFraming, DeadlineEndsAStalledRead) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  FdWsConn c(sv[0]);
  wsSetDeadline(c, std::chrono::milliseconds(50));
  ASSERT_EQ(write(sv[1], "\x81", 1), 1);  // half a header, then nothing
  auto start = std::chrono::steady_clock::now();
  auto m = wsReadMessage(c);
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().message(), HasSubstr("timeout"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  close(sv[0]);
  close(sv[1]);
}

}  // namespace
}  // namespace varnox::proxy
