// A throwaway environment for keychain tests: HOME, VARNOX_ROOT and the login keychain
// stand-in all inside one temporary directory, restored afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/env_test_util.h"
#include "platform/keychain_store.h"

namespace varnox::keychain::testing {

using testutil::ScopedEnv;

// base "/tmp" gives an isolated HOME; "/var/tmp" a home that uses the keychain.
class KeychainSandbox {
 public:
  explicit KeychainSandbox(const std::string& base) {
    std::string tmpl = base + "/vxkc-XXXXXX";
    dir_ = mkdtemp(tmpl.data());
    home_ = dir_ + "/home";
    std::filesystem::create_directories(home_);
    env_.Set("HOME", home_);
    env_.Set("VARNOX_ROOT", home_ + "/.varnox");
    env_.Set(platform::kKeychainDirEnv, dir_ + "/login-keychain");
    env_.Set("VARNOX_KEYCHAIN_INPROC", std::nullopt);
    env_.Set("VARNOX_NO_KEYCHAIN", std::nullopt);
  }
  ~KeychainSandbox() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }
  const std::string& home() const { return home_; }
  ScopedEnv& env() { return env_; }
  platform::FileKeychainStore store() const { return platform::FileKeychainStore(dir_ + "/login-keychain"); }

 private:
  std::string dir_, home_;
  ScopedEnv env_;
};

}  // namespace varnox::keychain::testing
