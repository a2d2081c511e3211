#include "keychain/inproc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keychain/keychain.h"
#include "keychain/keychain_test_env.h"
#include "platform/keychain_vx.h"

namespace varnox::keychain {
namespace {

using testing::KeychainSandbox;

std::string SelfExe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, n > 0 ? size_t(n) : 0);
}

TEST(InProc, ItemOperations) {
  KeychainSandbox box("/var/tmp");
  // Empty data reads back as an empty secret.
  ASSERT_TRUE(secSet("varnox", "empty", ""));
  auto empty = secGet("varnox", "empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Setting over an existing item replaces it.
  ASSERT_TRUE(secSet("varnox", "k", "one"));
  ASSERT_TRUE(secSet("varnox", "k", "two\n"));
  auto got = secGet("varnox", "k");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->view(), "two\n");

  auto missing = secGet("varnox", "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(secStatusOf(missing.error()));
  EXPECT_EQ(missing.error().error().message(),
            "keychain: The specified item could not be found in the keychain. (OSStatus -25300)");

  EXPECT_TRUE(secDelete("varnox", "k"));
  EXPECT_TRUE(secDelete("varnox", "k"));  // absent: still success
  EXPECT_FALSE(secGet("varnox", "k"));
}

TEST(InProc, DuplicateWithoutReplace) {
  KeychainSandbox box("/var/tmp");
  const uint8_t data[] = {'x'};
  EXPECT_EQ(platform::vx_add("varnox", "d", data, 1, nullptr, 0, 0, 0), 0);
  EXPECT_EQ(platform::vx_add("varnox", "d", data, 1, nullptr, 0, 0, 0), kStatusDuplicate);
  EXPECT_EQ(platform::vx_add("varnox", "d", data, 1, nullptr, 0, 0, 1), 0);
  EXPECT_EQ(platform::vx_del("varnox", "d"), 0);
  EXPECT_EQ(platform::vx_del("varnox", "d"), kStatusNotFound);
}

TEST(InProc, TrustedApplications) {
  KeychainSandbox box("/var/tmp");
  EXPECT_TRUE(trustedBinaries().empty());
  ASSERT_TRUE(secSet("varnox", "k", "v"));
  platform::KeychainItem item;
  ASSERT_EQ(box.store().Find("varnox", "k", &item), 0);
  // With none of the installed programs present, only the caller itself is trusted.
  EXPECT_EQ(item.trusted_apps, std::vector<std::string>{SelfExe()});

  std::filesystem::create_directories(box.home() + "/.local/bin");
  std::ofstream(box.home() + "/.local/bin/varnox-presence") << "";
  std::ofstream(box.home() + "/.local/bin/varnox") << "";
  std::vector<std::string> want{box.home() + "/.local/bin/varnox", box.home() + "/.local/bin/varnox-presence"};
  EXPECT_EQ(trustedBinaries(), want);
  ASSERT_TRUE(secSet("varnox", "k", "v"));
  ASSERT_EQ(box.store().Find("varnox", "k", &item), 0);
  want.insert(want.begin(), SelfExe());
  EXPECT_EQ(item.trusted_apps, want);

  // Without a home the first two are looked up relative to the working directory.
  box.env().Set("HOME", "");
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir(box.home().c_str()), 0);
  EXPECT_EQ(trustedBinaries(), (std::vector<std::string>{".local/bin/varnox", ".local/bin/varnox-presence"}));
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(InProc, ErrorMessages) {
  EXPECT_EQ(newSecErr(-25299).error().message(),
            "keychain: The specified item already exists in the keychain. (OSStatus -25299)");
  // No system message: the status is named twice.
  EXPECT_EQ(newSecErr(-1234).error().message(), "keychain: OSStatus -1234 (OSStatus -1234)");
}

TEST(InProc, LockState) {
  KeychainSandbox box("/var/tmp");
  // No keychain found: not locked.
  box.env().Set(platform::kKeychainDirEnv, box.dir() + "/nothing/here");
  EXPECT_FALSE(KeychainLocked());
  box.env().Set(platform::kKeychainDirEnv, box.dir() + "/login-keychain");
  ASSERT_TRUE(secSet("varnox", "k", "v"));
  ASSERT_TRUE(box.store().SetLocked(true));
  EXPECT_TRUE(KeychainLocked());
  // Dialogs are off, so a locked keychain fails instead of asking.
  auto got = secGet("varnox", "k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, -25308);

  box.env().Set("VARNOX_KEYCHAIN_INPROC", "1");
  auto via_store = Get("varnox", "k");
  ASSERT_FALSE(via_store);
  EXPECT_EQ(via_store.error().message(),
            "keychain: 实验路径读取失败（VARNOX_KEYCHAIN_INPROC=1）: keychain: User interaction is not allowed. "
            "(OSStatus -25308)");
}

TEST(InProc, DialogsSwitchedOffOnce) {
  KeychainSandbox box("/var/tmp");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { (void)secGet("varnox", "absent"); });
  for (auto& t : threads) t.join();
  (void)secDelete("varnox", "absent");
  EXPECT_FALSE(platform::KeychainUserInteractionAllowed());
  EXPECT_EQ(platform::KeychainNoUICalls(), 1);
}

}  // namespace
}  // namespace varnox::keychain
