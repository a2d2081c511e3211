// Test helpers of the gateway package: a throwaway home under /tmp (HOME and VARNOX_ROOT
// pointed into it, the configuration container's key in a file), the gateway folder's files,
// and Python as an independent parser.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/testing/temp_home.h"
#include "gateway/mask_rules.h"
#include "platform/process.h"
#include "vxve1/vxve1_testing.h"

namespace varnox::gateway::testing {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return mode_t(-1);
  return st.st_mode & 07777;
}

// Runs a Python script with input on its standard input; returns its standard output.
inline std::string RunPython(const std::string& script, const std::string& input = {}) {
  auto r = platform::Run({.argv = {"/usr/bin/python3", "-c", script}, .stdin_data = input});
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  EXPECT_EQ(r->exit_code, 0) << r->err;
  return r->out;
}

class GatewayHome : public testutil::TempHomeTest {
 protected:
  testutil::TempHomeOptions HomeOptions() const override { return {.prefix = "varnox-gw"}; }
  void SetUp() override {
    TempHomeTest::SetUp();
    gw_ = root_ + "/gateway";
    env().Set("VARNOX_NO_KEYCHAIN", "1");
    vxve1::ForgetKeyForTest();
    (void)LoadUserMasks();
  }
  void TearDown() override {
    (void)LoadUserMasks();  // back to the built-in state for the next test
    vxve1::ForgetKeyForTest();
    TempHomeTest::TearDown();
  }

  // Writes <root>/gateway/<name>, creating the folder.
  void WriteGatewayFile(const std::string& name, const std::string& data) {
    mkdir(root_.c_str(), 0700);
    mkdir(gw_.c_str(), 0700);
    WriteAll(gw_ + "/" + name, data);
  }

  std::string gw_;
};

}  // namespace varnox::gateway::testing
