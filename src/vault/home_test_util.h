// Test helpers of the vault package: a throwaway home under /tmp with HOME and VARNOX_ROOT
// pointed into it for the life of the fixture, and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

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

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/varnox-vault-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    home_ = base_ + "/home";
    root_ = home_ + "/.varnox";
    MakeDir(home_);
    save("HOME", old_home_);
    save("VARNOX_ROOT", old_root_);
    setenv("HOME", home_.c_str(), 1);
    setenv("VARNOX_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    restore("HOME", old_home_);
    restore("VARNOX_ROOT", old_root_);
    std::system(("chmod -R u+rwx " + base_ + " 2>/dev/null; rm -rf " + base_).c_str());
  }

  std::string base_, home_, root_;

 private:
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot)
      setenv(name, slot->c_str(), 1);
    else
      unsetenv(name);
  }
  std::optional<std::string> old_home_, old_root_;
};

}  // namespace varnox::vault::testing
