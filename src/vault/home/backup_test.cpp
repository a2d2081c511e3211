#include "vault/home/backup_internal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "keychain/keychain.h"
#include "vault/store/ingest.h"
#include "vault/store/store_test_util.h"

namespace varnox::vault {
namespace {

namespace fs = std::filesystem;
using testing::EntryNames;
using testing::ReadTestFile;

class Backup : public testing::StoreHome {
 protected:
  void SetUp() override {
    StoreHome::SetUp();
    unsetenv("VARNOX_BACKUP_DISABLE");
    backups_ = root_ + "/backups";
  }
  std::string backups_;
};

TEST_F(Backup, SwitchAndKeepCount) {
  struct Case {
    const char* keep;
    int want;
  };
  for (auto c : std::vector<Case>{{"0", 14}, {"-3", 14}, {"x", 14}, {" 5 ", 5}, {"5000", 1000}, {"2", 2}}) {
    setenv("VARNOX_BACKUP_KEEP", c.keep, 1);
    EXPECT_EQ(backupKeepCount(), c.want) << c.keep;
  }
  unsetenv("VARNOX_BACKUP_KEEP");
  EXPECT_EQ(backupKeepCount(), 14);
  for (const char* on : {"1", " TRUE ", "true"}) {
    setenv("VARNOX_BACKUP_DISABLE", on, 1);
    EXPECT_TRUE(backupDisabled()) << on;
  }
  setenv("VARNOX_BACKUP_DISABLE", " TRUE ", 1);
  ASSERT_TRUE(AutoBackup(paths_));
  EXPECT_TRUE(EntryNames(backups_).empty());
  std::ifstream in(root_ + "/audit/vault.jsonl");
  std::string last, line;
  while (std::getline(in, line)) last = line;
  auto j = ParseJson(last).value();
  EXPECT_EQ(j["event"], "vault-backup-skipped");
  EXPECT_EQ(j["reason"], "config");
}

TEST_F(Backup, RoundTripSideFileAndPruning) {
  Init();
  Put("a.txt", "alpha");
  ASSERT_TRUE(Lock(paths_, src_, "p"));  // makes one backup on its way out
  auto names = EntryNames(backups_);
  ASSERT_EQ(names.size(), 2u);
  std::string file = backups_ + "/" + names[0];
  ASSERT_TRUE(names[0].starts_with("vault-") && names[0].ends_with(".vxbk"));
  EXPECT_EQ(names[1], names[0] + ".sha256");
  EXPECT_EQ(ReadTestFile(file + ".sha256"), HexEncode(crypto::SM3(ReadTestFile(file))) + "\n");
  EXPECT_EQ(testing::ModeOf(file), 0600u);
  EXPECT_TRUE(ReadTestFile(file).starts_with(std::string("VXENC3\0", 7)));

  std::string dest = base_ + "/restored";
  ASSERT_TRUE(OpenBackup(paths_, file, dest));
  EXPECT_TRUE(Exists(dest + "/.varnox/vault/p/meta.json"));
  EXPECT_TRUE(Exists(dest + "/.varnox/master.vxk"));
  EXPECT_FALSE(Exists(dest + "/.varnox/plain"));
  EXPECT_TRUE(EntryNames(root_ + "/run/tmp").empty());

  std::string bad = ReadTestFile(file);
  bad[bad.size() / 2] ^= 1;
  std::ofstream(base_ + "/bad.vxbk", std::ios::binary) << bad;
  auto r = OpenBackup(paths_, base_ + "/bad.vxbk", base_ + "/d2");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("vault: 备份包解封失败: "));

  // Keep two: older ones go with their side files (names differ by the second stamp).
  setenv("VARNOX_BACKUP_KEEP", "2", 1);
  fs::remove_all(backups_);
  fs::create_directories(backups_);
  for (const char* n : {"vault-20000101-000000.vxbk", "vault-20000101-000001.vxbk"}) {
    std::ofstream(backups_ + "/" + n) << "x";
    std::ofstream(backups_ + "/" + n + ".sha256") << "x";
  }
  ASSERT_TRUE(AutoBackup(paths_));
  auto after = EntryNames(backups_);
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0], "vault-20000101-000001.vxbk");
}

TEST_F(Backup, FallbackArchiveWithoutMasterKey) {
  fs::create_directories(root_ + "/vault");
  fs::create_directories(root_ + "/plain/p");
  std::ofstream(root_ + "/plain/p/secret.txt") << "plain";
  std::ofstream(root_ + "/gateway.txt") << "g";
  ASSERT_TRUE(AutoBackup(paths_));
  auto names = EntryNames(backups_);
  ASSERT_EQ(names.size(), 2u);
  std::string dest = base_ + "/out";
  ASSERT_TRUE(OpenBackup(paths_, backups_ + "/" + names[0], dest));
  EXPECT_TRUE(Exists(dest + "/.varnox/gateway.txt"));
  EXPECT_FALSE(Exists(dest + "/.varnox/plain"));
  EXPECT_FALSE(Exists(dest + "/.varnox/backups"));
}

TEST_F(Backup, RestoreNeverTouchesTheLiveHomeOrExistingFiles) {
  Init();
  Put("a.txt", "alpha");
  ASSERT_TRUE(Lock(paths_, src_, "p"));
  auto names = EntryNames(backups_);
  ASSERT_EQ(names.size(), 2u);
  std::string file = backups_ + "/" + names[0];
  std::string master = ReadTestFile(root_ + "/master.vxk");
  std::ofstream(root_ + "/master.vxk", std::ios::binary) << "rotated";  // the home moved on

  ASSERT_EQ(symlink(home_.c_str(), (base_ + "/home-link").c_str()), 0);
  for (std::string dest :
       {home_, home_ + "/", base_ + "/home-link", root_, root_ + "/vault/p", root_ + "/new/deeper"}) {
    auto r = OpenBackup(paths_, file, dest);
    ASSERT_FALSE(r) << dest;
    EXPECT_TRUE(r.error().message().starts_with("backup: ")) << r.error().message();
  }
  EXPECT_EQ(ReadTestFile(root_ + "/master.vxk"), "rotated");
  EXPECT_FALSE(Exists(root_ + "/new"));

  // Into an earlier restore: the files already there stay, and the failure is reported.
  std::string dest = base_ + "/again";
  ASSERT_TRUE(OpenBackup(paths_, file, dest));
  EXPECT_EQ(ReadTestFile(dest + "/.varnox/master.vxk"), master);
  std::ofstream(dest + "/.varnox/master.vxk", std::ios::binary) << "mine";
  auto twice = OpenBackup(paths_, file, dest);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().message().starts_with("vault: 解包失败: ")) << twice.error().message();
  EXPECT_EQ(ReadTestFile(dest + "/.varnox/master.vxk"), "mine");
}

TEST_F(Backup, KeyMustBeExactly32Bytes) {
  auto none = OpenBackup(paths_, base_ + "/missing.vxbk", base_ + "/d");
  ASSERT_FALSE(none);  // read error first
  std::ofstream(base_ + "/x.vxbk") << "x";
  auto nokey = OpenBackup(paths_, base_ + "/x.vxbk", base_ + "/d");
  ASSERT_FALSE(nokey);
  EXPECT_EQ(nokey.error().message(), "vault: 无备份加密钥");

  ASSERT_TRUE(keychain::Set("varnox", "backup-key", Base64Encode(std::string(16, 'k'))));
  auto bad = BackupKey(paths_, true);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("vault: 备份加密钥损坏"));
  // The damaged key was not replaced.
  EXPECT_EQ(keychain::Get("varnox", "backup-key").value().view(), Base64Encode(std::string(16, 'k')));
  EXPECT_FALSE(AutoBackup(paths_));
}

}  // namespace
}  // namespace varnox::vault
