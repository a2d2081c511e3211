// Test hooks of key custody (test targets only: vx_vault_testing).
#pragma once

namespace varnox::vault {

// Forgets the kept passphrase and every failure, as a new process would.
void ResetPassphraseStateForTest();
// Puts the real keychain functions back behind sealKeychain().
void ResetSealKeychainForTest();

}  // namespace varnox::vault
