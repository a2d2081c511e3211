// The parts of passphrase.h that only the vault package itself calls.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// What this process keeps of passphrases: the one read from a descriptor or standard input
// (kept so that a second reader in the same process, as work start's, still finds it) and
// the recent failures per lock-out key.
struct PassState {
  std::mutex pass_mu;
  std::optional<std::string> kept;
  std::mutex fail_mu;
  std::map<std::string, std::vector<MonoTime>> fails;
};
PassState& passState();

}  // namespace varnox::vault
