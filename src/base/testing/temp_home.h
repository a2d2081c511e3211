// The throwaway home every package's tests use: a fresh <parent>/<prefix>-XXXXXX folder
// holding home/ (HOME) with the home root home/.varnox (VARNOX_ROOT) inside it, and beside
// them the stores of the keychain and pasteboard stand-ins (login-keychain/, pasteboard/).
// While it lives, the environment points into it (unless set_env is off, for tests that hand
// the environment to child processes themselves); afterwards the environment is as before
// and the folder is gone, whatever modes a test left on it. A parent of "/tmp" gives an
// isolated home (no keychain); "/var/tmp" one that uses the keychain route.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/env_test_util.h"

namespace varnox::testutil {

// A throwaway folder <parent>/<prefix>-XXXXXX (path; empty when it could not be made), gone
// with the object whatever modes a test left in it. For tests that need no home.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vx-test", const std::string& parent = "/tmp") {
    std::string tmpl = parent + "/" + prefix + "-XXXXXX";
    if (mkdtemp(tmpl.data())) path = tmpl;
  }
  ~TempDir() {
    if (!path.empty()) (void)std::system(("chmod -R u+rwx '" + path + "' 2>/dev/null; rm -rf '" + path + "'").c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path;
};

struct TempHomeOptions {
  std::string parent = "/tmp";
  std::string prefix = "vx-home";
  bool set_env = true;
};

class TempHome {
 public:
  explicit TempHome(const TempHomeOptions& o = {}) {
    std::string tmpl = o.parent + "/" + o.prefix + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) return;
    base_ = tmpl;
    home_ = base_ + "/home";
    root_ = home_ + "/.varnox";
    if (mkdir(home_.c_str(), 0700) != 0) return;
    ok_ = true;
    if (o.set_env) {
      env_.Set("HOME", home_);
      env_.Set("VARNOX_ROOT", root_);
      env_.Set("VARNOX_STANDIN_KEYCHAIN_DIR", keychain_dir());
      env_.Set("VARNOX_STANDIN_PASTEBOARD_DIR", pasteboard_dir());
    }
  }
  ~TempHome() {
    env_.Restore();
    if (!base_.empty())
      (void)std::system(("chmod -R u+rwx '" + base_ + "' 2>/dev/null; rm -rf '" + base_ + "'").c_str());
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  bool ok() const { return ok_; }
  const std::string& base() const { return base_; }
  const std::string& home() const { return home_; }
  const std::string& root() const { return root_; }
  std::string keychain_dir() const { return base_ + "/login-keychain"; }
  std::string pasteboard_dir() const { return base_ + "/pasteboard"; }
  // Further variables set for the home's life and put back with the others.
  testutil::ScopedEnv& env() { return env_; }

 private:
  bool ok_ = false;
  std::string base_, home_, root_;
  testutil::ScopedEnv env_;
};

// The fixture form: base_, home_ and root_ for the test body; HomeOptions() chooses where.
class TempHomeTest : public ::testing::Test {
 protected:
  virtual TempHomeOptions HomeOptions() const { return {}; }
  void SetUp() override {
    temp_.emplace(HomeOptions());
    ASSERT_TRUE(temp_->ok()) << "no throwaway home";
    base_ = temp_->base();
    home_ = temp_->home();
    root_ = temp_->root();
  }
  void TearDown() override {
    env_.Restore();
    temp_.reset();
  }
  testutil::ScopedEnv& env() { return env_; }
  TempHome& temp_home() { return *temp_; }

  std::string base_, home_, root_;
  // The test's own variables, put back before the home goes.
  testutil::ScopedEnv env_;

 private:
  std::optional<TempHome> temp_;
};

}  // namespace varnox::testutil
