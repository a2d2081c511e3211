// The fixture every whole-program test shares: a throwaway home under /tmp (HOME, VARNOX_ROOT
// and the stand-in keychain all inside it) with a source folder beside it, and running the
// built programs there.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing/temp_home.h"
#include "platform/process.h"

namespace e2e {

namespace fs = std::filesystem;

struct Out {
  int code;
  std::string out, err;
};

class HomeTest : public varnox::testutil::TempHomeTest {
 protected:
  // The runs get the home through their own environment (Env), not this process's.
  varnox::testutil::TempHomeOptions HomeOptions() const override {
    return {.parent = BaseDir(), .prefix = "vx-e2e", .set_env = false};
  }
  void SetUp() override {
    TempHomeTest::SetUp();
    src_ = base_ + "/src";
    fs::create_directories(src_);
  }
  // Where the throwaway directory is made: under /tmp the home is isolated (no keychain).
  virtual std::string BaseDir() const { return "/tmp"; }

  static std::string Bin(const std::string& rel) { return std::string(VARNOX_BINARY_DIR) + "/" + rel; }

  // The environment of every run: the throwaway home, a plain PATH, the stand-in keychain
  // inside the throwaway directory and, unless backups_ is set, automatic backups off.
  virtual std::vector<std::string> Env(const std::vector<std::string>& extra) const {
    std::vector<std::string> env = {"HOME=" + home_, "VARNOX_ROOT=" + root_, "PATH=/usr/bin:/bin",
                                    "VARNOX_STANDIN_KEYCHAIN_DIR=" + base_ + "/login-keychain",
                                    "VARNOX_STANDIN_PASTEBOARD_DIR=" + base_ + "/pasteboard"};
    if (!backups_) env.push_back("VARNOX_BACKUP_DISABLE=1");
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // One run with its whole result (signal, deadline), for the tests that kill it.
  varnox::Result<varnox::platform::RunResult> Launch(std::vector<std::string> argv,
                                                     const std::vector<std::string>& extra_env,
                                                     std::chrono::milliseconds timeout, std::string in = "") const {
    return varnox::platform::Run(
        {.argv = std::move(argv), .stdin_data = std::move(in), .timeout = timeout, .env = Env(extra_env), .cwd = {}});
  }
  Out Exec(std::vector<std::string> argv, const std::vector<std::string>& extra_env = {}, std::string in = "") {
    auto r = Launch(std::move(argv), extra_env, std::chrono::seconds(120), std::move(in));
    EXPECT_TRUE(r);
    return r ? Out{r->exit_code, r->out, r->err} : Out{-1, "", ""};
  }
  // The shipped varnox.
  Out Run(std::vector<std::string> args, const std::vector<std::string>& extra_env = {}, std::string in = "") {
    args.insert(args.begin(), Bin("bin/varnox"));
    return Exec(std::move(args), extra_env, std::move(in));
  }

  // `varnox verify` of the project passes.
  void ExpectVerifyOK(const std::string& project, const std::vector<std::string>& extra_env = {}) {
    auto v = Run({"verify", project}, extra_env);
    EXPECT_EQ(v.code, 0) << v.err;
    EXPECT_EQ(v.out, "verify OK\n");
  }

  static std::string Slurp(const std::string& path) {
    std::stringstream ss;
    ss << std::ifstream(path, std::ios::binary).rdbuf();
    return ss.str();
  }
  // An entry of any kind is at path (links not followed).
  static bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
  }
  static void WriteFile(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
  }
  // Writes rel below the source folder.
  void Put(const std::string& rel, const std::string& data) const { WriteFile(src_ + "/" + rel, data); }
  // The records of one audit stream under the home root.
  std::vector<varnox::Json> AuditLines(const std::string& stream) const {
    std::vector<varnox::Json> out;
    std::ifstream in(root_ + "/audit/" + stream);
    for (std::string line; std::getline(in, line);)
      if (auto j = varnox::ParseJson(line)) out.push_back(std::move(*j));
    return out;
  }

  std::string src_;
  bool backups_ = false;
};

}  // namespace e2e
