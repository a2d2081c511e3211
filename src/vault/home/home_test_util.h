// Test helpers of the vault package: a throwaway home under /tmp with HOME and VARNOX_ROOT
// pointed into it for the life of the fixture, small file helpers and the vault audit's
// records.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/env_test_util.h"
#include "base/json.h"

namespace varnox::vault::testing {

inline void WriteTestFile(const std::string& path, const std::string& data, mode_t mode) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

inline void MakeDir(const std::string& path, mode_t mode = 0700) {
  ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;  // past the umask
}

// Permission bits with set-id and sticky bits, links not followed.
inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return mode_t(-1);
  return st.st_mode & 07777;
}

// The whole file; empty when it cannot be read.
inline std::string ReadTestFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The entry names of dir, sorted; none when it cannot be listed.
inline std::vector<std::string> EntryNames(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The records of one event in the vault audit stream below the home root, in order.
inline std::vector<Json> AuditEvents(const std::string& root, const std::string& event) {
  std::vector<Json> out;
  std::ifstream in(root + "/audit/vault.jsonl");
  for (std::string line; std::getline(in, line);) {
    auto j = ParseJson(line);
    if (j && (*j)["event"] == event) out.push_back(*j);
  }
  return out;
}

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/varnox-vault-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    home_ = base_ + "/home";
    root_ = home_ + "/.varnox";
    MakeDir(home_);
    env_.Set("HOME", home_);
    env_.Set("VARNOX_ROOT", root_);
  }
  void TearDown() override {
    env_.Restore();
    std::system(("chmod -R u+rwx " + base_ + " 2>/dev/null; rm -rf " + base_).c_str());
  }

  std::string base_, home_, root_;

 private:
  testutil::ScopedEnv env_;
};

}  // namespace varnox::vault::testing
