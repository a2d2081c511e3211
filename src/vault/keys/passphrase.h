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

// The fixed lock-out error ("vault: 口令尝试过多（10 分钟内 5 次），请稍后再试").
extern const Error ErrPassLocked;

using MonoTime = std::chrono::steady_clock::time_point;

}  // namespace varnox::vault
