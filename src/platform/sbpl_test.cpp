#include "platform/sbpl.h"

#include <filesystem>

#include "base/fsutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace varnox::platform::sbpl {
namespace {

TEST(SBPL, LastMatchWinsPerOperation) {
  auto p = Parse(
      "(version 1)\n(deny default (with message \"x\"))\n;; comment (allow file-write*)\n"
      "(allow file-read* (subpath \"/\") (subpath \"/w\"))\n(allow file-write* (subpath \"/w\"))\n"
      "(deny file-read* (subpath \"/h\"))(deny file-write* (subpath \"/h\"))\n"
      "(allow file-read* (subpath \"/h/ok\"))\n(deny file-write* (subpath \"/w/.git/hooks\"))\n"
      "(deny process-exec (literal \"/usr/bin/pbcopy\"))\n(allow mach-lookup)\n"
      "(deny mach-lookup (global-name \"com.apple.pasteboard.1\"))\n");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(FileAllowed(*p, FileOp::Read, "/etc/passwd"));
  EXPECT_FALSE(FileAllowed(*p, FileOp::Read, "/h/.ssh"));
  EXPECT_TRUE(FileAllowed(*p, FileOp::Read, "/h/ok/x"));
  EXPECT_FALSE(FileAllowed(*p, FileOp::Read, "/h/okay"));  // a subpath is a whole component
  EXPECT_TRUE(FileAllowed(*p, FileOp::Write, "/w/a"));
  EXPECT_FALSE(FileAllowed(*p, FileOp::Write, "/w/.git/hooks/pre-commit"));
  EXPECT_FALSE(FileAllowed(*p, FileOp::Write, "/tmp/x"));
  EXPECT_FALSE(ExecAllowed(*p, "/usr/bin/pbcopy"));
  EXPECT_TRUE(ExecAllowed(*p, "/bin/sh"));
  EXPECT_FALSE(LookupAllowed(*p, "com.apple.pasteboard.1"));
  EXPECT_TRUE(LookupAllowed(*p, "com.apple.windowserver"));
  auto net = Parse("(version 1)(deny network*)(allow network-bind (local unix-socket (subpath \"/t\")))");
  ASSERT_TRUE(net) << net.error().message();
  ASSERT_EQ(net->net.size(), 2u);
  EXPECT_EQ(net->net[1].filter, NetRule::Filter::LocalUnixSubpath);
  EXPECT_EQ(net->net[1].path, "/t");
}

// Every profile the generators write is inside the subset (the sandbox's golden profiles).
TEST(SBPL, GeneratedProfilesParse) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::string(VARNOX_SOURCE_DIR) + "/src/sandbox/testdata")) {
    if (e.path().extension() != ".sb") continue;
    auto text = fsutil::ReadFile(e.path().string());
    ASSERT_TRUE(text);
    auto p = Parse(*text);
    EXPECT_TRUE(p) << e.path() << ": " << p.error().message();
    ++n;
  }
  EXPECT_GE(n, 18);
}

TEST(SBPL, OutsideTheSubsetIsRefused) {
  for (const char* text : {
           "(version 1)(allow file-ioctl)",
           "(allow default)",
           "(version 2)",
           "(deny default)",  // no version
           "(version 1)(allow file-read* (regex \"^/x\"))",
           "(version 1)(allow file-read* (subpath \"relative\"))",
           "(version 1)(allow file-read* (subpath \"/a\\\"b\"))",
           "(version 1)(allow network-outbound (remote ip \"*:443\"))",
           "(version 1)(allow network-outbound (remote tcp \"localhost:1\"))",
           "(version 1)(allow file-read* (subpath \"/x\")",
           "(version 1)(allow file-read* (subpath \"/x\")))",
           "(version 1)(allow network-bind (local ip \"localhost:70000\"))",
           "(version 1)(deny file-write-unlink (literal \"/x\"))",
           "(version 1) stray",
       }) {
    EXPECT_FALSE(Parse(text)) << text;
  }
}

}  // namespace
}  // namespace varnox::platform::sbpl
