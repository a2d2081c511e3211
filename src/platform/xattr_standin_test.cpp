// The xattr stand-in against Debian's getfattr/setfattr: one attribute, seen by both.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "platform/standin_control.h"
#include "platform/tools.h"

namespace varnox::platform {
namespace {

class XattrStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = "/tmp/vx-xattr-XXXXXX";
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    dir_ = t;
    ctl_ = dir_ + "/ctl";
    std::filesystem::create_directory(ctl_);
    file_ = dir_ + "/f";
    std::ofstream(file_) << "x";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  RunResult Run(std::vector<std::string> argv, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto r = platform::Run({.argv = argv,
                            .timeout = timeout,
                            .env = std::vector<std::string>{"VARNOX_STANDIN_XATTR_DIR=" + ctl_, "PATH=/usr/bin:/bin"}});
    EXPECT_TRUE(r);
    return r ? *r : RunResult{};
  }
  RunResult X(std::vector<std::string> args, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    args.insert(args.begin(), ToolPath(Tool::Xattr));
    return Run(std::move(args), timeout);
  }
  std::string dir_, ctl_, file_;
};

TEST_F(XattrStandin, PrintWriteDeleteSharedWithAttrTools) {
  ASSERT_EQ(Run({"/usr/bin/setfattr", "-n", "user.com.apple.file-provider-domain-id", "-v", "dom1", file_}).exit_code,
            0);
  auto p = X({"-p", "com.apple.file-provider-domain-id", file_});
  EXPECT_EQ(p.exit_code, 0) << p.err;
  EXPECT_EQ(p.out, "dom1\n");

  ASSERT_EQ(X({"-w", "note", "hello world", file_}).exit_code, 0);
  auto g = Run({"/usr/bin/getfattr", "--only-values", "-n", "user.note", file_});
  EXPECT_EQ(g.out, "hello world");
  // Links are followed.
  std::filesystem::create_symlink(file_, dir_ + "/link");
  EXPECT_EQ(X({"-p", "note", dir_ + "/link"}).out, "hello world\n");

  ASSERT_EQ(X({"-d", "note", file_}).exit_code, 0);
  EXPECT_NE(Run({"/usr/bin/getfattr", "-n", "user.note", file_}).exit_code, 0);
  auto gone = X({"-p", "note", file_});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(gone.err, "xattr: " + file_ + ": No such xattr: note\n");
  auto missing = X({"-p", "note", dir_ + "/absent"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "xattr: No such file: " + dir_ + "/absent\n");
  auto bad = X({"-l", file_});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("usage: xattr"), std::string::npos);
}

TEST_F(XattrStandin, HangsWhenTold) {
  ASSERT_TRUE(SetControlFile(ctl_, kHangSecondsFile, true, "30"));
  auto t0 = std::chrono::steady_clock::now();
  auto r = X({"-p", "x", file_}, std::chrono::milliseconds(300));
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

}  // namespace
}  // namespace varnox::platform
