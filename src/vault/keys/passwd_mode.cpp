#include "vault/keys/passwd_mode.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "atomicfile/atomicfile.h"
#include "base/fault.h"
#include "base/fsutil.h"
#include "base/strfmt.h"
#include "crypto/crypto.h"
#include "crypto/envelope.h"
#include "keychain/keychain.h"
#include "vault/home/osfs_internal.h"
#include "vault/home/store_fs_internal.h"
#include "vault/home/vault_audit.h"
#include "vault/keys/master_key_internal.h"

namespace varnox::vault {

Json PasswdStatusJson(const PasswdStatus& s) {
  Json j = Json::object();
  j["enabled"] = s.Enabled;
  if (!s.KDF.empty()) j["kdf"] = s.KDF;
  if (s.Iters != 0) j["iters"] = s.Iters;
  return j;
}

Status PasswdSet(const Paths& paths, std::string_view new_passphrase) {
  if (new_passphrase.size() < kMinPassphraseLen) return Fail(Sprintf("vault: 口令至少 %d 位", int(kMinPassphraseLen)));
  auto master = loadMaster(paths);
  if (!master) return Fail(master.error());
  auto salt = drawRandom(kMasterSaltLen);
  if (!salt) return Fail(salt.error());
  SecretBytes kek = crypto::PBKDF2SM3(new_passphrase, salt->view(), kMasterIters, crypto::kKeySize);
  auto env = crypto::WrapEnvelope(master->view(), kek.view(), kKindPassphrase, kMasterIters, salt->view());
  if (!env) return Fail(env.error());
  if (auto s = atomicfile::WriteFile(masterPath(paths), *env, 0600); !s) return s;
  ::unlink(legacyKEKPath(paths).c_str());
  (void)keychainDeleteKEK(paths);
  (void)Audit(paths, "passwd-set", Json{{"enabled", true}, {"iters", kMasterIters}});
  return Ok();
}

Status PasswdOff(const Paths& paths, std::string_view current_passphrase) {
  // A passphrase that does not open the file falls back to the keychain route: in keychain
  // mode that replaces the KEK, and a wrong passphrase ends in that route's message.
  auto master = loadMasterWithProvider(paths, current_passphrase);
  if (!master) master = loadMaster(paths);
  if (!master) return Fail(master.error());
  auto kek = drawRandom(crypto::kKeySize);
  if (!kek) return Fail(kek.error());
  // A failed salt draw fails here too: no envelope is written with an empty salt.
  auto salt = drawRandom(kMasterSaltLen);
  if (!salt) return Fail(salt.error());
  auto env = crypto::WrapEnvelope(master->view(), kek->view(), kKindKeychainKEK, kMasterIters, salt->view());
  if (!env) return Fail(env.error());
  // The new envelope is on disk (synced) before the keychain KEK changes, and the old KEK
  // goes back if it cannot take master.vxk's place: master.vxk never outlives its KEK.
  std::string path = masterPath(paths), staged = path + ".new";
  if (auto s = atomicfile::WriteFile(staged, *env, 0600); !s) return s;
  auto old_kek = keychain::Get("varnox", kcAccount(paths));
  if (!old_kek && !Is(old_kek.error(), keychain::ErrNotFound)) {
    ::unlink(staged.c_str());
    return Fail(old_kek.error());
  }
  if (auto s = keychainSetKEK(paths, *kek); !s) {
    ::unlink(staged.c_str());
    return s;
  }
  // A test's fault injector may fail the commit as a full disk would.
  int rc = fault::Step("passwd-master-commit") ? std::rename(staged.c_str(), path.c_str()) : (errno = EIO, -1);
  if (rc != 0) {
    Error err = fsutil::PathError("rename", staged, errno);
    ::unlink(staged.c_str());
    Status back = old_kek ? keychain::Set("varnox", kcAccount(paths), old_kek->view()) : keychainDeleteKEK(paths);
    if (!back) return Fail(Errorf("%v（恢复原钥匙串 KEK 也失败: %v）", err, back.error()));
    return Fail(err);
  }
  osfs::SyncDir(paths.Root);
  ::unlink(legacyKEKPath(paths).c_str());
  (void)Audit(paths, "passwd-off", Json{{"enabled", false}, {"kek", "keychain"}});
  return Ok();
}

Result<PasswdStatus> GetPasswdStatus(const Paths& paths) {
  auto file = ReadWholeFile(masterPath(paths));
  if (!file) return Fail(file.error());
  const std::string& f = *file;
  if (f.size() < 13) return Fail("vault: master 信封损坏");
  PasswdStatus st;
  st.Enabled = uint8_t(f[8]) == kKindPassphrase;
  st.KDF = st.Enabled ? "pbkdf2-sm3" : "file-kek";
  st.Iters = (int64_t(uint8_t(f[9])) << 24) | (int64_t(uint8_t(f[10])) << 16) | (int64_t(uint8_t(f[11])) << 8) |
             int64_t(uint8_t(f[12]));
  return st;
}

}  // namespace varnox::vault
