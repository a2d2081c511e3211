#include "vault/keys/dek_access_internal.h"

#include <sys/stat.h>

#include <mutex>

#include "atomicfile/atomicfile.h"
#include "base/filepath.h"
#include "base/strfmt.h"
#include "crypto/crypto.h"
#include "crypto/envelope.h"
#include "vault/home/store_fs_internal.h"
#include "vault/keys/key_registry_internal.h"
#include "vault/keys/master_key_internal.h"
#include "vault/keys/passphrase_internal.h"
#include "vault/keys/passwd_mode.h"
#include "vault/keys/seal_internal.h"
#include "vault/keys/session_key_internal.h"

namespace varnox::vault {

const Error ErrNotInitialized("vault: store not initialised");
const Error ErrBadPassphrase("vault: wrong or missing passphrase");

namespace {

std::string SealPath(const Paths& paths, std::string_view project) {
  return filepath::Join({paths.ProjectDir(project), "dek.seal"});
}

}  // namespace

Result<SecretBytes> loadDEK(const Paths& paths, std::string_view project, const SecretBytes& master) {
  std::string id = dekKeyID(project);
  if (auto st = requireKeyUsable(paths, id); !st) return Fail(st.error());
  if (auto env = ReadWholeFile(paths.dekPath(project))) {
    if (auto k = crypto::UnwrapEnvelope(*env, master.view())) return std::move(k->key);
  }
  return loadDEKFromSeal(paths, project);
}

Result<SecretBytes> loadDEKFromSeal(const Paths& paths, std::string_view project) {
  auto ct = ReadWholeFile(SealPath(paths, project));
  if (!ct) return Fail(Errorf("vault: 项目 %s 无 dek.env/dek.seal（请从备份恢复 DEK）: %w", project, ct.error()));
  return SealUnwrapDEK(paths, *ct, "");
}

Status saveDEK(const Paths& paths, std::string_view project, const SecretBytes& dek, const SecretBytes& master) {
  uint8_t salt[16];
  // Nothing is ever derived from an empty salt: a failed draw fails the save.
  if (auto r = crypto::RandomFill(salt, sizeof salt); !r)
    return Fail(Errorf("vault: 生成 dek.env 盐失败: %w", r.error()));
  std::string_view salt_view{reinterpret_cast<char*>(salt), sizeof salt};
  auto env = crypto::WrapEnvelope(dek.view(), master.view(), 0, kDEKEnvIters, salt_view);
  if (!env) return Fail(env.error());
  return atomicfile::WriteFile(paths.dekPath(project), *env, 0600);
}

Result<SecretBytes> loadDEKThroughMaster(const Paths& paths, std::string_view project) {
  auto master = loadMaster(paths);
  if (!master) return Fail(master.error());
  auto dek = loadDEK(paths, project, *master);
  master->clear();
  return dek;
}

Status requireReadPassphrase(const Paths& paths) {
  auto st = GetPasswdStatus(paths);
  if (!st) return Fail(st.error());
  if (!st->Enabled) return Ok();
  std::string key = hostKey("passwd");
  if (auto locked = checkPassLocked(key); !locked) return locked;
  std::string pass = Passphrase();
  if (!pass.empty()) {
    if (auto m = loadMasterWithProvider(paths, pass)) {
      resetPassFail(key);
      crypto::Zero(pass);
      return Ok();
    }
    crypto::Zero(pass);
    if (notePassFail(key)) return Fail(ErrPassLocked);
  }
  return Fail(Error("vault: 口令错误或未提供（已启用口令封包）。请在界面输入正确口令后重试", ErrBadPassphrase));
}

Status requireInitialized(const Paths& paths) {
  if (PathExists(masterPath(paths))) return Ok();
  return Fail(Error(Sprintf("vault: 库未初始化（缺 %s/master.vxk）。下一步: 1) 执行 varnox init（App：点「初始化」）  "
                            "2) 已有库请从 %s 恢复 master.vxk  3) 之后再 lock",
                            paths.Root, filepath::Join({paths.Root, "backups"})),
                    ErrNotInitialized));
}

bool masterPresent(const Paths& paths) { return PathExists(masterPath(paths)); }

DEKWrap DEKWrapState(const Paths& paths, std::string_view project) {
  return DEKWrap{.env = PathExists(paths.dekPath(project)), .seal = PathExists(SealPath(paths, project))};
}

}  // namespace varnox::vault
