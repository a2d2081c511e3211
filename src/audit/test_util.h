// Helpers shared by the audit tests: a throwaway home and raw file access.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/temp_home.h"
#include "platform/process.h"

namespace varnox::audit::testing {

// The streams live in the home root of a throwaway home.
class StreamTest : public varnox::testutil::TempHomeTest {
 protected:
  varnox::testutil::TempHomeOptions HomeOptions() const override { return {.prefix = "audit-test"}; }
  void SetUp() override {
    TempHomeTest::SetUp();
    dir_ = root_;
    std::filesystem::create_directories(dir_);
    stream_ = (dir_ / "audit" / "vault.jsonl").string();
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  }
  static void AppendRaw(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::app) << data;
  }
  static std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(Read(path));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  static void WriteLines(const std::string& path, const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    Write(path, s);
  }
  // Runs the independent Python checker; true when it accepts the stream.
  static bool PythonAccepts(const std::string& path, std::string* out = nullptr) {
    platform::RunOptions opts;
    opts.argv = {"/usr/bin/python3", VARNOX_SOURCE_DIR "/src/audit/testdata/verify_chain.py", path};
    auto r = platform::Run(opts);
    EXPECT_TRUE(r) << "python3 did not start";
    if (!r) return false;
    EXPECT_TRUE(r->exit_code == 0 || r->exit_code == 1) << r->out << r->err;
    if (out) *out = r->out + r->err;
    return r->exit_code == 0;
  }

  std::filesystem::path dir_;
  std::string stream_;
};

}  // namespace varnox::audit::testing
