#include "vault/keys/keys_testing.h"

#include "vault/keys/passphrase_internal.h"
#include "vault/keys/seal_internal.h"

namespace varnox::vault {

void ResetPassphraseStateForTest() {
  auto& st = passState();
  {
    std::lock_guard lk(st.pass_mu);
    st.kept.reset();
  }
  std::lock_guard lk(st.fail_mu);
  st.fails.clear();
}

void ResetSealKeychainForTest() { sealKeychain() = realSealKeychain(); }

}  // namespace varnox::vault
