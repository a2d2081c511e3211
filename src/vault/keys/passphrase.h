// Where a process takes the vault passphrase from (an inherited descriptor, VARNOX_PASSPHRASE,
// or standard input read once), and the in-process lock-out after failed passphrase checks.
// Used by master-key loading, the seal-pass candidates, the read-passphrase check of work
// start and the command line (passwd, signing after settle, the agent restart).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varnox::vault {

// The passphrase, empty when none is available. A passphrase that arrived on a descriptor
// or on standard input is read once and kept for the life of the process.
std::string Passphrase();

// The lock-out key: host name, "|", purpose.
std::string hostKey(std::string_view purpose);

// The fixed lock-out error ("vault: 口令尝试过多（10 分钟内 5 次），请稍后再试").
extern const Error ErrPassLocked;

using MonoTime = std::chrono::steady_clock::time_point;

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
