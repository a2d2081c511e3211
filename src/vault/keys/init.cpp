#include "vault/keys/init.h"

#include <sys/stat.h>
#include <unistd.h>

#include "atomicfile/atomicfile.h"
#include "crypto/crypto.h"
#include "crypto/envelope.h"
#include "vault/home/vault_audit.h"
#include "vault/keys/master_key_internal.h"
#include "vault/keys/passphrase_internal.h"
#include "vault/keys/passwd_mode.h"
#include "vault/keys/seal_internal.h"

namespace varnox::vault {

Status InitMaster(const Paths& paths) {
  if (auto s = paths.Ensure(); !s) return s;
  struct stat st;
  if (stat(masterPath(paths).c_str(), &st) == 0) return Fail("vault: 已初始化");
  auto master = drawRandom(crypto::kKeySize);
  if (!master) return Fail(master.error());
  // A failed draw stops here: no envelope is ever written with an empty salt or a KEK that
  // was not drawn.
  auto salt = drawRandom(kMasterSaltLen);
  if (!salt) return Fail(salt.error());
  auto kek = drawRandom(crypto::kKeySize);
  if (!kek) return Fail(kek.error());

  if (keychainSetKEK(paths, *kek)) {
    auto env = crypto::WrapEnvelope(master->view(), kek->view(), kKindKeychainKEK, kMasterIters, salt->view());
    kek->clear();
    if (!env) return Fail(env.error());
    if (auto s = atomicfile::WriteFile(masterPath(paths), *env, 0600); !s) return s;
    ::unlink(legacyKEKPath(paths).c_str());
    (void)SealEnsure(paths);
    return Audit(paths, "init", Json{{"root", paths.Root}, {"kek", "keychain"}});
  }
  kek->clear();

  std::string pass = Passphrase();
  if (pass.size() < kMinPassphraseLen) {
    crypto::Zero(pass);
    return Fail("vault: 钥匙串不可用，且未设置 VARNOX_PASSPHRASE（≥8 位）。拒绝写明文 .kek");
  }
  SecretBytes pkek = crypto::PBKDF2SM3(pass, salt->view(), kMasterIters, crypto::kKeySize);
  crypto::Zero(pass);
  auto env = crypto::WrapEnvelope(master->view(), pkek.view(), kKindPassphrase, kMasterIters, salt->view());
  if (!env) return Fail(env.error());
  if (auto s = atomicfile::WriteFile(masterPath(paths), *env, 0600); !s) return s;
  ::unlink(legacyKEKPath(paths).c_str());
  (void)SealEnsure(paths);
  (void)Audit(paths, "init", Json{{"root", paths.Root}, {"kek", "passphrase"}});
  return Ok();
}

}  // namespace varnox::vault
