// Passphrase mode of the master key: PasswdSet rewraps master.vxk under a passphrase
// (kind 1) and drops the keychain KEK; PasswdOff rewraps it under a new random KEK kept in
// the keychain (kind 0); GetPasswdStatus reads the mode from the file's header. Called by
// `passwd set|off|status` and by work start's read-passphrase check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "vault/home/paths.h"

namespace varnox::vault {

inline constexpr size_t kMinPassphraseLen = 8;

struct PasswdStatus {
  bool Enabled = false;
  std::string KDF;    // omitted when empty
  int64_t Iters = 0;  // omitted when 0
};

// {"enabled", "kdf", "iters"} in that order, empty/zero members left out.
Json PasswdStatusJson(const PasswdStatus& s);

Status PasswdSet(const Paths& paths, std::string_view new_passphrase);
Status PasswdOff(const Paths& paths, std::string_view current_passphrase);
Result<PasswdStatus> GetPasswdStatus(const Paths& paths);

}  // namespace varnox::vault
