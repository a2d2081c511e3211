#include "sandbox/desktop.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env_test_util.h"
#include "platform/screen_store.h"
#include "platform/standin_control.h"

namespace varnox::sandbox {
namespace {

using ::testing::HasSubstr;

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/vxdesk-XXXXXX";
    dir_ = mkdtemp(t);
    std::filesystem::create_directories(dir_ + "/screen");
    std::filesystem::create_directories(dir_ + "/tmp");
    env_.Set(platform::kScreenDirEnv, dir_ + "/screen");
    env_.Set("TMPDIR", dir_ + "/tmp");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void State(const std::string& s) { std::ofstream(dir_ + "/screen/state") << s; }
  // An app bundle whose Info.plist python3's plistlib writes in the given format.
  std::string Bundle(const std::string& name, const std::string& fmt, const std::string& dict) {
    std::string app = dir_ + "/" + name + ".app";
    std::filesystem::create_directories(app + "/Contents/MacOS");
    std::string cmd = "python3 -c 'import plistlib,sys; plistlib.dump(" + dict +
                      ", open(sys.argv[1], \"wb\"), fmt=plistlib." + fmt + ")' " + app + "/Contents/Info.plist";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return app;
  }
  std::string dir_;
  testutil::ScopedEnv env_;
};

TEST_F(DesktopTest, ScreenRecordingVerdicts) {
  auto [denied, why] = ScreenRecordingProbe();
  EXPECT_EQ(denied, "denied");
  EXPECT_THAT(why, HasSubstr("screencapture 被拒（exit status 1：could not create image from display）"));
  State("granted");
  auto [granted, detail] = ScreenRecordingProbe();
  EXPECT_EQ(granted, "granted");
  EXPECT_THAT(detail, HasSubstr("screencapture 成功（exit=0）（截屏含内容，采样"));
  State("granted-blank");
  auto [blank, blank_detail] = ScreenRecordingProbe();
  EXPECT_EQ(blank, "granted");
  EXPECT_THAT(blank_detail, HasSubstr("（截屏为纯色，采样 1 种颜色 —— 屏幕休眠/锁屏时正常，不影响判定）"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/tmp"));  // the capture file is gone
  EXPECT_EQ(blankInfo(dir_ + "/no-such.png"), "");
}

TEST_F(DesktopTest, HangingCaptureIsUnknown) {
  ASSERT_TRUE(platform::SetControlFile(dir_ + "/screen", platform::kHangSecondsFile, true, "60"));
  auto t0 = std::chrono::steady_clock::now();
  auto [verdict, detail] = ScreenRecordingProbe();
  EXPECT_EQ(verdict, "unknown");
  EXPECT_EQ(detail, "screencapture 超时（可能在等授权弹窗），按有授权处理");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

TEST_F(DesktopTest, BundleIdentifiers) {
  for (const char* fmt : {"FMT_XML", "FMT_BINARY"}) {
    std::string app =
        Bundle(std::string("X") + fmt, fmt, "{\"CFBundleIdentifier\": \"com.example.x\", \"N\": [1, 2.5, True]}");
    auto id = BundleIDForExecutable(app + "/Contents/MacOS/x");
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*id, "com.example.x");
  }
  std::string none = Bundle("NoId", "FMT_XML", "{\"CFBundleName\": \"n\"}");
  auto missing = BundleIDForExecutable(none + "/Contents/MacOS/x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), none + "/Contents/Info.plist 里没有 CFBundleIdentifier");
  std::string deep = Bundle("Deep", "FMT_XML", "{\"CFBundleIdentifier\": \"com.example.deep\"}");
  std::string nine = deep + "/a/b/c/d/e/f/g/h/i/x";  // the app is the tenth directory up
  auto far = BundleIDForExecutable(nine);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message(), "未找到 .app 包: " + nine);
  EXPECT_TRUE(BundleIDForExecutable(deep + "/a/b/c/d/e/f/g/x"));  // eighth directory up
  // a value JSON cannot hold makes plutil fail
  std::string data = Bundle("Data", "FMT_BINARY", "{\"CFBundleIdentifier\": \"a\", \"D\": b\"\\x00\"}");
  auto bad = BundleIDForExecutable(data + "/Contents/MacOS/x");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("读 " + data + "/Contents/Info.plist 失败: exit status 1"));
}

}  // namespace
}  // namespace varnox::sandbox
