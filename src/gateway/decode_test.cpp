#include "gateway/decode.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/process.h"

namespace varnox::gateway {
namespace {

// gzip as Python writes it: an independent encoder.
std::string pyGzip(const std::string& data, bool zlib_format = false) {
  std::string script = zlib_format ? "import sys,zlib;sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))"
                                   : "import sys,gzip;sys.stdout.buffer.write(gzip.compress(sys.stdin.buffer.read()))";
  auto r = platform::Run({.argv = {"/usr/bin/python3", "-c", script}, .stdin_data = data});
  EXPECT_TRUE(r && r->exit_code == 0);
  return r ? r->out : "";
}

TEST(DecodeBody, Encodings) {
  std::string text = R"({"messages":[{"role":"user","content":"hi"}]})";
  EXPECT_EQ(decodeBody("gzip", pyGzip(text), 0).value_or(""), text);
  EXPECT_EQ(decodeBody("x-gzip", pyGzip(text), 0).value_or(""), text);
  EXPECT_EQ(decodeBody("deflate", pyGzip(text, true), 0).value_or(""), text);
  EXPECT_EQ(decodeBody("gzip", pyGzip("ab") + pyGzip("cd"), 0).value_or(""), "abcd");  // two members
  for (const char* e : {"br", "gzip, deflate", "compress"}) {
    auto r = decodeBody(e, "x", 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("unsupported content-encoding \"") + e + "\"");
  }
  std::string big(1000, 'a');
  EXPECT_EQ(decodeBody("gzip", pyGzip(big), 1000).value_or(""), big);
  auto over = decodeBody("gzip", pyGzip(big), 999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "decoded body too large");
  EXPECT_FALSE(decodeBody("gzip", "not gzip at all", 0));
  std::string cut = pyGzip(text);
  EXPECT_FALSE(decodeBody("gzip", cut.substr(0, cut.size() - 6), 0));
}

}  // namespace
}  // namespace varnox::gateway
