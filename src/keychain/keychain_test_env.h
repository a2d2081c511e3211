// A throwaway environment for keychain tests: HOME, VARNOX_ROOT and the login keychain
// stand-in all inside one temporary directory, restored afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/env_test_util.h"
#include "base/testing/temp_home.h"
#include "platform/keychain_store.h"

namespace varnox::keychain::testing {

using testutil::ScopedEnv;

// The shared throwaway home with the keychain routes reset: base "/tmp" gives an isolated
// HOME; "/var/tmp" a home that uses the keychain.
class KeychainSandbox {
 public:
  explicit KeychainSandbox(const std::string& base = "/tmp") : home_({.parent = base, .prefix = "vxkc"}) {
    env().Set("VARNOX_KEYCHAIN_INPROC", std::nullopt);
    env().Set("VARNOX_NO_KEYCHAIN", std::nullopt);
  }
  const std::string& dir() const { return home_.base(); }
  const std::string& home() const { return home_.home(); }
  ScopedEnv& env() { return home_.env(); }
  platform::FileKeychainStore store() const { return platform::FileKeychainStore(home_.keychain_dir()); }

 private:
  varnox::testutil::TempHome home_;
};

}  // namespace varnox::keychain::testing
