#include "platform/pasteboard.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/pasteboard_store.h"
#include "platform/standin_control.h"

namespace varnox::platform {
namespace {

class PasteboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = "/tmp/vxpb-XXXXXX";
    dir_ = mkdtemp(t.data());
    setenv(platform::kPasteboardDirEnv, dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv(platform::kPasteboardDirEnv);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

TEST_F(PasteboardTest, ClearEmptiesThePasteboard) {
  ASSERT_TRUE(platform::WritePasteboard(dir_, "workspace text"));
  auto cleared = ClearPasteboard();
  ASSERT_TRUE(cleared) << cleared.error().message();
  auto now = platform::ReadPasteboard(dir_);
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, "");
}

TEST_F(PasteboardTest, FailureIsReportedAndChangesNothing) {
  ASSERT_TRUE(platform::WritePasteboard(dir_, "kept"));
  ASSERT_TRUE(platform::SetControlFile(dir_, platform::kFailWriteFile, true));
  auto cleared = ClearPasteboard();
  ASSERT_FALSE(cleared);
  EXPECT_THAT(cleared.error().message(), ::testing::HasSubstr("pbcopy: exit status 1"));
  EXPECT_EQ(*platform::ReadPasteboard(dir_), "kept");
}

TEST_F(PasteboardTest, HangingPbcopyIsCutOff) {
  ASSERT_TRUE(platform::SetControlFile(dir_, platform::kHangSecondsFile, true, "60"));
  auto t0 = std::chrono::steady_clock::now();
  auto cleared = ClearPasteboard();
  ASSERT_FALSE(cleared);
  EXPECT_THAT(cleared.error().message(), ::testing::HasSubstr("signal: killed"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
}

}  // namespace
}  // namespace varnox::platform
