#include "platform/keychain_store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/testing/temp_home.h"
#include "platform/keychain_vx.h"
#include "platform/standin_control.h"

namespace varnox::platform {
namespace {

using testutil::TempDir;

KeychainItem Item(std::string service, std::string account, std::string_view data) {
  KeychainItem it;
  it.service = std::move(service);
  it.account = std::move(account);
  it.data = SecretBytes(data);
  return it;
}

TEST(FileKeychainStore, ItemsStatusesAndFiles) {
  TempDir tmp;
  FileKeychainStore store(tmp.path + "/kc");
  EXPECT_EQ(store.Find("s", "a", nullptr), kSecItemNotFound);
  EXPECT_EQ(store.Delete("s", "a"), kSecItemNotFound);

  auto item = Item("s", "a/b:c", std::string("\0bin\n", 5));
  item.has_access = true;
  item.trusted_apps = {"/usr/bin/security", "/opt/x y"};
  ASSERT_EQ(store.Add(item, false), kSecSuccess);
  EXPECT_EQ(store.Add(item, false), kSecDuplicateItem);
  KeychainItem got;
  ASSERT_EQ(store.Find("s", "a/b:c", &got), kSecSuccess);
  EXPECT_EQ(got.data.view(), std::string_view("\0bin\n", 5));
  EXPECT_TRUE(got.has_access);
  EXPECT_EQ(got.trusted_apps, item.trusted_apps);
  // Service and account are not confused with each other's boundaries.
  EXPECT_EQ(store.Find(std::string("s\0a", 3), "b:c", nullptr), kSecItemNotFound);

  ASSERT_EQ(store.Add(Item("s", "a/b:c", "new"), true), kSecSuccess);
  ASSERT_EQ(store.Find("s", "a/b:c", &got), kSecSuccess);
  EXPECT_EQ(got.data.view(), "new");
  EXPECT_TRUE(got.trusted_apps.empty());

  std::vector<std::pair<std::string, std::string>> all;
  ASSERT_EQ(store.List(&all), kSecSuccess);
  EXPECT_EQ(all, (std::vector<std::pair<std::string, std::string>>{{"s", "a/b:c"}}));

  struct stat st;
  ASSERT_EQ(stat((tmp.path + "/kc/items").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& e : std::filesystem::directory_iterator(tmp.path + "/kc/items")) {
    ASSERT_EQ(stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-"));
  }
  ASSERT_EQ(store.Delete("s", "a/b:c"), kSecSuccess);
  EXPECT_EQ(store.Find("s", "a/b:c", nullptr), kSecItemNotFound);
}

TEST(FileKeychainStore, LockedAndFailingWrites) {
  TempDir tmp;
  FileKeychainStore store(tmp.path + "/kc");
  ASSERT_EQ(store.Add(Item("s", "a", "v"), false), kSecSuccess);

  ASSERT_TRUE(store.SetLocked(true));
  EXPECT_TRUE(store.Locked());
  EXPECT_EQ(store.Find("s", "a", nullptr), kSecInteractionNotAllowed);
  EXPECT_EQ(store.Add(Item("s", "b", "v"), false), kSecInteractionNotAllowed);
  EXPECT_EQ(store.Delete("s", "a"), kSecInteractionNotAllowed);
  ASSERT_TRUE(store.SetLocked(false));

  ASSERT_TRUE(store.SetFailWrite(true));
  EXPECT_EQ(store.Add(Item("s", "a", "changed"), true), kSecIO);
  EXPECT_EQ(store.Delete("s", "a"), kSecIO);
  KeychainItem got;
  ASSERT_EQ(store.Find("s", "a", &got), kSecSuccess);  // reads still work, nothing changed
  EXPECT_EQ(got.data.view(), "v");
  ASSERT_TRUE(store.SetFailWrite(false));
  EXPECT_EQ(store.Delete("s", "a"), kSecSuccess);
}

TEST(FileKeychainStore, ConcurrentProcessesLoseNothing) {
  TempDir tmp;
  const std::string dir = tmp.path + "/kc";
  constexpr int kProcs = 6, kItems = 20;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      FileKeychainStore store(dir);
      int bad = 0;
      for (int i = 0; i < kItems; ++i) {
        std::string mine = std::to_string(p) + "-" + std::to_string(i);
        bad += store.Add(Item("s", mine, mine), false) != kSecSuccess;
        bad += store.Add(Item("s", "shared", "from " + mine), true) != kSecSuccess;
        KeychainItem got;
        bad += store.Find("s", "shared", &got) != kSecSuccess || !got.data.view().starts_with("from ");
      }
      _exit(bad == 0 ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  FileKeychainStore store(dir);
  std::vector<std::pair<std::string, std::string>> all;
  ASSERT_EQ(store.List(&all), kSecSuccess);
  EXPECT_EQ(all.size(), size_t(kProcs * kItems + 1));
  for (int p = 0; p < kProcs; ++p)
    for (int i = 0; i < kItems; ++i) {
      std::string mine = std::to_string(p) + "-" + std::to_string(i);
      KeychainItem got;
      ASSERT_EQ(store.Find("s", mine, &got), kSecSuccess);
      EXPECT_EQ(got.data.view(), mine);
    }
}

TEST(FileKeychainStore, LoginKeychainFollowsTheVariable) {
  TempDir tmp;
  const char* old = std::getenv(kKeychainDirEnv);
  std::string saved = old ? old : "";
  setenv(kKeychainDirEnv, (tmp.path + "/moved").c_str(), 1);
  EXPECT_EQ(LoginKeychainDir(), tmp.path + "/moved");
  unsetenv(kKeychainDirEnv);
  EXPECT_TRUE(LoginKeychainDir().ends_with("/.varnox-standin/keychain"));
  if (old) setenv(kKeychainDirEnv, saved.c_str(), 1);
}

TEST(KeychainVx, StatusesOverTheLoginKeychain) {
  TempDir tmp;
  setenv(kKeychainDirEnv, (tmp.path + "/kc").c_str(), 1);
  const uint8_t data[] = {'a', 0, 'b'};
  const char* paths[] = {"/bin/sh", "/nonexistent/app"};
  EXPECT_EQ(vx_add("svc", "acct", data, 3, paths, 2, 1, 0), kSecSuccess);
  EXPECT_EQ(vx_add("svc", "acct", data, 3, paths, 2, 1, 0), kSecDuplicateItem);
  uint8_t* out = nullptr;
  size_t len = 0;
  ASSERT_EQ(vx_get("svc", "acct", &out, &len), kSecSuccess);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), std::string("a\0b", 3));
  std::free(out);
  KeychainItem item;
  ASSERT_EQ(OpenLoginKeychain()->Find("svc", "acct", &item), kSecSuccess);
  ASSERT_EQ(item.trusted_apps.size(), 2u);  // the caller and /bin/sh; the missing app skipped
  EXPECT_EQ(item.trusted_apps[1], "/bin/sh");

  EXPECT_EQ(vx_del("svc", "acct"), kSecSuccess);
  EXPECT_EQ(vx_get("svc", "acct", &out, &len), kSecItemNotFound);
  EXPECT_EQ(vx_del("svc", "acct"), kSecItemNotFound);

  char msg[256];
  vx_errmsg(kSecItemNotFound, msg, sizeof msg);
  EXPECT_STREQ(msg, "The specified item could not be found in the keychain.");
  vx_errmsg(-99999, msg, sizeof msg);
  EXPECT_STREQ(msg, "OSStatus -99999");

  EXPECT_EQ(vx_keychain_locked(), 0);
  ASSERT_TRUE(OpenLoginKeychain()->SetLocked(true));
  EXPECT_EQ(vx_keychain_locked(), 1);
  unsetenv(kKeychainDirEnv);
}

}  // namespace
}  // namespace varnox::platform
