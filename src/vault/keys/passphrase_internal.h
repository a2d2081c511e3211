// The parts of passphrase.h that only the vault package itself calls.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vault/keys/passphrase.h"

namespace varnox::vault {

// The lock-out key: host name, "|", purpose.
std::string hostKey(std::string_view purpose);

Status checkPassLocked(const std::string& key);
Status checkPassLocked(const std::string& key, MonoTime now);
// Records a failure; true when the key is now locked.
bool notePassFail(const std::string& key);
bool notePassFail(const std::string& key, MonoTime now);
// Empties the key's failures after a successful check.
void resetPassFail(const std::string& key);

// Test hook: forgets the kept passphrase and every failure, as a new process would.
void ResetPassphraseStateForTest();

}  // namespace varnox::vault
