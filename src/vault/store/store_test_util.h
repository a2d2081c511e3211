// Test helpers of the project store: an initialised home (automatic backups off unless a
// test turns them on), small tree builders and a project's data key.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/secret.h"
#include "vault/keys/dek_access_internal.h"
#include "vault/keys/init.h"
#include "vault/keys/key_custody_test_util.h"
#include "vault/keys/master_key_internal.h"

namespace varnox::vault::testing {

class StoreHome : public KeyHome {
 protected:
  void SetUp() override {
    KeyHome::SetUp();
    setenv("VARNOX_BACKUP_DISABLE", "1", 1);
    unsetenv("VARNOX_BACKUP_KEEP");
    src_ = base_ + "/src";
    std::filesystem::create_directories(src_);
  }
  void TearDown() override {
    unsetenv("VARNOX_BACKUP_DISABLE");
    unsetenv("VARNOX_BACKUP_KEEP");
    KeyHome::TearDown();
  }
  void Init() { ASSERT_TRUE(InitMaster(paths_)) << "init"; }
  // Writes rel below the source folder, making its directories.
  void Put(const std::string& rel, const std::string& data, mode_t mode = 0644) {
    std::string p = src_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    WriteTestFile(p, data, mode);
  }
  void PutTree(const std::map<std::string, std::string>& files) {
    for (const auto& [rel, data] : files) Put(rel, data);
  }
  // The project's data key as the store opens it through the master key; empty on failure.
  SecretBytes DEK(const std::string& project) {
    auto m = loadMaster(paths_);
    EXPECT_TRUE(m) << m.error().message();
    if (!m) return SecretBytes();
    auto k = loadDEK(paths_, project, *m);
    EXPECT_TRUE(k) << k.error().message();
    return k ? std::move(*k) : SecretBytes();
  }
  bool Exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
  }
  std::string src_;
};

}  // namespace varnox::vault::testing
