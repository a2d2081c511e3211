// Vault initialisation: lays out the home, draws the master key and writes master.vxk under
// a keychain KEK (or, when the keychain refuses it, a passphrase-derived KEK), then makes
// sure the seal key pair exists. Called once per home by the `init` command.
#pragma once

#include "base/error.h"
#include "vault/home/paths.h"

namespace varnox::vault {

// "vault: 已初始化" when master.vxk exists (nothing touched).
Status InitMaster(const Paths& paths);

}  // namespace varnox::vault
