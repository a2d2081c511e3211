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

#include "base/json.h"
#include "base/testing/temp_home.h"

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

// The shared throwaway home (HOME and VARNOX_ROOT pointed into it) under the vault's name.
class TempHome : public varnox::testutil::TempHomeTest {
 protected:
  varnox::testutil::TempHomeOptions HomeOptions() const override { return {.prefix = "varnox-vault"}; }
};

}  // namespace varnox::vault::testing
