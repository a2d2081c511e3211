// Test helpers for the key-custody tests: a temporary home with a clean passphrase state,
// a way to make the isolated keychain refuse writes, and registry records.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "keychain/keychain.h"
#include "vault/home/home_test_util.h"
#include "vault/home/paths.h"
#include "vault/keys/key_registry_internal.h"
#include "vault/keys/keys_testing.h"
#include "vault/keys/passphrase_internal.h"
#include "vault/keys/seal_internal.h"

namespace varnox::vault::testing {

// A registry record with the fields tests usually set.
inline KeyMeta Rec(std::string id, std::string type = "", std::string project = "", int64_t version = 1,
                   bool revoked = false) {
  KeyMeta k;
  k.ID = std::move(id);
  k.Type = std::move(type);
  k.Project = std::move(project);
  k.Version = version;
  k.Revoked = revoked;
  return k;
}

class KeyHome : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    ResetPassphraseStateForTest();
    ResetSealKeychainForTest();
    for (const char* v : {"VARNOX_PASSPHRASE", "VARNOX_PASSPHRASE_FD", "VARNOX_SEAL_PASS", "VARNOX_NO_KEYCHAIN",
                          "VARNOX_KEYCHAIN_INPROC"})
      unsetenv(v);
    paths_ = NewPaths(root_);
  }
  void TearDown() override {
    for (const char* v : {"VARNOX_PASSPHRASE", "VARNOX_PASSPHRASE_FD", "VARNOX_SEAL_PASS"}) unsetenv(v);
    ResetPassphraseStateForTest();
    ResetSealKeychainForTest();
    TempHome::TearDown();
  }
  // The isolated keychain keeps its items in a directory of HOME; a file in its place
  // makes every write fail, as a keychain that refuses the item would.
  void RefuseKeychainWrites() { std::ofstream(home_ + "/.varnox-isolated-keychain") << "not a directory"; }
  void SetPassphrase(const std::string& p) {
    ResetPassphraseStateForTest();
    setenv("VARNOX_PASSPHRASE", p.c_str(), 1);
  }
  void ClearPassphrase() {
    ResetPassphraseStateForTest();
    unsetenv("VARNOX_PASSPHRASE");
  }
  Paths paths_;
};

}  // namespace varnox::vault::testing
